#include "helper_count.h"

#include <algorithm>

std::size_t helpers_for(const job_signs& signs) {
    // A large page's blocks are jobs only once its reads were found slow.
    if (signs.kind == job_kind::block)
        return signs.most;
    // A helper that waits for the system takes no processor meanwhile, and
    // each such job costs more than a thread's start.
    if (signs.wait_for_system || signs.not_in_memory)
        return signs.most;
    if (!signs.list_is_long)
        return 0;
    // A warm look-up costs less than its hand-over to a helper and back; and
    // one helper alone opens a page more slowly than the run would, so it
    // needs a processor beside a second one.
    if (signs.kind == job_kind::look_up || signs.processors <= 2)
        return 0;
    return std::min({signs.most, signs.processors - 1, warm_page_helpers});
}
