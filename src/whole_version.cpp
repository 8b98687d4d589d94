#include "whole_version.h"

#include <cstdint>
#include <optional>

#include "body.h"
#include "platform.h"

copy_outcome copy_as_one_version(opened_page& page, stream_sink& output, bool output_can_go_back,
                                 const copy_page_once& copy_once) {
    // A page that no helper began is read by the run from its start, its
    // first read one of copy_body's blocks.
    if (page.file && page.first_bytes.empty() && !page.version)
        page_resolver::take_version(page, builtin_block);
    // Where its body began in the output follows, once it is needed, from
    // where the output stands then and what this page wrote: asking the
    // output before every page would cost every page a call.
    for (int tries = 1;; ++tries) {
        const std::uint64_t written_before = output.bytes_written();
        const copy_outcome copied = copy_once(page);
        if (copied != copy_outcome::copied || page_resolver::unchanged_since_first_read(page))
            return copied;
        const std::optional<std::uint64_t> now = output_can_go_back ? write_position(output.stream()) : std::nullopt;
        if (!now)
            return copy_outcome::page_unreadable;
        if (!cut_back_to(output.stream(), *now - (output.bytes_written() - written_before)))
            return copy_outcome::output_unwritable;
        if (tries == tries_for_one_version || !page_resolver::read_again_from_start(page))
            return copy_outcome::page_unreadable;
    }
}
