// The count rule, case by case: what the jobs wait for and what kind they
// are, against the count it gives.

#include "helper_count.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct count_case {
    const char* what;
    job_signs signs;
    std::size_t helpers;
};

constexpr std::size_t most = 20;

job_signs warm(job_kind kind, std::size_t processors) {
    return {.kind = kind, .list_is_long = true, .processors = processors, .most = most};
}

job_signs waiting(job_kind kind, bool for_system, bool not_in_memory, std::size_t processors = 15) {
    job_signs signs = warm(kind, processors);
    signs.wait_for_system = for_system;
    signs.not_in_memory = not_in_memory;
    return signs;
}

job_signs short_list(job_signs signs) {
    signs.list_is_long = false;
    return signs;
}

TEST(HelperCount, TheRuleGivesTheCountTheJobsAskFor) {
    const std::vector<count_case> cases = {
        {"warm pages, 15 processors", warm(job_kind::open, 15), warm_page_helpers},
        {"warm pages, 4 processors", warm(job_kind::open, 4), 3},
        {"warm pages, 3 processors: one beside the run's", warm(job_kind::open, 3), 2},
        {"warm pages, 2 processors: one helper alone does not pay", warm(job_kind::open, 2), 0},
        {"warm pages, 1 processor", warm(job_kind::open, 1), 0},
        {"warm look-ups", warm(job_kind::look_up, 15), 0},
        {"a short list", short_list(warm(job_kind::open, 15)), 0},
        {"a short list on a share", short_list(waiting(job_kind::open, true, false)), most},
        {"a short list not in memory", short_list(waiting(job_kind::look_up, false, true)), most},
        {"pages on a share", waiting(job_kind::open, true, false), most},
        {"look-ups on a share", waiting(job_kind::look_up, true, false), most},
        {"pages not in memory", waiting(job_kind::open, false, true), most},
        {"look-ups of pages not in memory", waiting(job_kind::look_up, false, true), most},
        {"pages not in memory, 1 processor", waiting(job_kind::open, false, true, 1), most},
        {"a large page's blocks", waiting(job_kind::block, true, false), most},
        {"a large page's blocks, a list of one line", short_list(waiting(job_kind::block, true, false, 1)), most},
        {"a large page's blocks, before the jobs' mean shows them slow", short_list(warm(job_kind::block, 1)), most},
        {"fewer may be than the rule would have",
         job_signs{.kind = job_kind::open, .list_is_long = true, .processors = 15, .most = 2}, 2},
        {"none may be", job_signs{.kind = job_kind::block, .processors = 15, .most = 0}, 0},
    };
    for (const count_case& c : cases)
        EXPECT_EQ(helpers_for(c.signs), c.helpers) << c.what;
}

}  // namespace
