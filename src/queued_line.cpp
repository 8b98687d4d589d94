#include "queued_line.h"

#include <algorithm>
#include <cstring>

void queued_line::set(line_task task, const list_line& line) {
    task_ = task;
    kind_ = line.kind;
    size_ = std::min(line.text.size(), longest_line);
    if (size_ > 0)
        std::memcpy(bytes_, line.text.data(), size_);
    page.clear();
}

void queued_line::do_ahead(page_resolver& resolver, bool may_open) {
    if (task_ == line_task::look_up) {
        page.state = resolver.look_up(as_listed(), page.name, may_open);
        return;
    }
    if (may_open)
        resolver.open(as_listed(), page, opening::plain_file_only);
    // Only a page begun is taken from here: a line that names no file, or
    // the output, the run sees to at its turn, as it stands then.
    if (page.state == page_state::opened) {
        page_resolver::read_first_bytes(page, {bytes_ + longest_line, first_block_size});
    } else {
        page.clear();
        page.state = page_state::not_opened_ahead;
    }
}
