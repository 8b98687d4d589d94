#pragma once

// A line of the list in the job queue, and what became of it: the job
// that a helper (or the run) does for it, and its result.

#include <cstddef>

#include "list.h"
#include "resolver.h"

// What is asked of a line: whether it leads to the output (before an
// existing output is emptied), or its page, opened.
enum class line_task { look_up, open };

class queued_line {
public:
    // The first block of a page, read ahead: enough for most pages whole.
    // With the line it bounds the queue's memory (see doc/design.md).
    static constexpr std::size_t first_block_size = 64 * 1024;

    // The line as the list gives it.
    list_line as_listed() const { return {{bytes_, size_}, kind_}; }
    line_task task() const { return task_; }

    // The line's page: for a look-up, its state and name only.
    opened_page page;

    // Takes the line (copied) and what is asked of it.
    void set(line_task task, const list_line& line);

    // The page opened as a helper opens it: only where it is a plain file
    // (and `may_open`: a descriptor is free), with its first block read.
    // Whatever else is left to the run. With `sample`, where the page's
    // start was before it was read.
    std::optional<page_start> open_ahead(page_resolver& resolver, bool may_open, bool sample);
    // A look-up, by a helper or the run alike; with `hint`, a page found is
    // begun to be read where it is not in memory (see page_resolver::look_up),
    // and where its start was.
    std::optional<page_start> look_up(page_resolver& resolver, bool hint);

private:
    line_task task_ = line_task::open;
    line_kind kind_ = line_kind::bytes;
    std::size_t size_ = 0;
    // The line, then its page's first block.
    char bytes_[longest_line + first_block_size];
};
