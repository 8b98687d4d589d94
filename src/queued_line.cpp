#include "queued_line.h"

#include <algorithm>

void queued_line::set(line_task task, const list_line& line) {
    task_ = task;
    kind_ = line.kind;
    size_ = std::min(line.text.size(), longest_line);
    std::copy_n(line.text.data(), size_, bytes_);
    page.clear();
}

std::optional<page_start> queued_line::open_ahead(page_resolver& resolver, bool may_open, bool sample) {
    if (may_open)
        resolver.open(as_listed(), page, opening::plain_file_only);
    // Only a page begun is taken from here: a line that names no file, or
    // the output, the run sees to at its turn, as it stands then.
    if (page.state != page_state::opened) {
        page.clear();
        page.state = page_state::not_opened_ahead;
        return std::nullopt;
    }
    const std::optional<page_start> start = sample ? std::optional(where_start_is(page.file.get())) : std::nullopt;
    page_resolver::read_first_bytes(page, {bytes_ + longest_line, first_block_size});
    return start;
}

std::optional<page_start> queued_line::look_up(page_resolver& resolver, bool hint) {
    std::optional<page_start> start;
    page.state = resolver.look_up(as_listed(), page.name, hint ? &start : nullptr);
    return start;
}
