#include "whole_version.h"

#include <cstdint>
#include <optional>

#include "body.h"
#include "platform.h"

copy_outcome copy_as_one_version(opened_page& page, std::FILE* output, bool output_can_go_back,
                                 const copy_page_once& copy_once) {
    // A page that no helper began is read by the run from its start, its
    // first read one of copy_body's blocks.
    if (page.file && page.first_bytes.empty() && !page.version)
        page_resolver::take_version(page, builtin_block);
    // Where its body begins in the output, asked only of a page that may
    // change between its reads.
    std::optional<std::uint64_t> body_start;
    if (page.version && output_can_go_back)
        body_start = write_position(output);
    for (int tries = 1;; ++tries) {
        const copy_outcome copied = copy_once(page);
        if (copied != copy_outcome::copied || page_resolver::unchanged_since_first_read(page))
            return copied;
        if (!body_start)
            return copy_outcome::page_unreadable;
        if (!cut_back_to(output, *body_start))
            return copy_outcome::output_unwritable;
        if (tries == tries_for_one_version || !page_resolver::read_again_from_start(page))
            return copy_outcome::page_unreadable;
    }
}
