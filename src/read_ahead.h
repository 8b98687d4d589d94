#pragma once

// Reading ahead. Most of what many small pages cost is the system's: opening,
// identifying and closing each one. So a few helper threads take the next
// lines of the list from a queue, open their pages through the same resolver
// as the run and read their first block, while the run merges the page
// before them. The run takes the lines back strictly in list order and does
// all that shows (writing the output, every message) itself. Helpers open
// plain files only; whatever else a line leads to is left to the run, to do
// as it does without help. A page begun ahead and changed before its turn is
// read again from its start then. So nothing that helpers do can be seen but
// its speed.
//
// The memory is fixed: the queue, whatever the pages and the list.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "list.h"
#include "platform.h"
#include "resolver.h"

// What is asked of a line: whether it leads to the output (before an
// existing output is emptied), or its page, opened.
enum class line_task { look_up, open };

// One line of the list in the queue, and what became of it; or several
// lines to be looked up together.
class queued_line {
public:
    // The first block of a page, read ahead: enough for most pages whole.
    static constexpr std::size_t first_block_size = 64 * 1024;
    // Lines looked up together, at most. A look-up on a local disk takes a
    // few microseconds, about as long as handing a line over to a helper
    // and back: one at a time, helpers would only take turns at the queue.
    static constexpr std::size_t most_looked_up_together = 32;

    // The line. Of lines looked up together: the first that leads to no
    // page, or else the last.
    list_line line() const { return {{bytes_ + line_at_, size_}, kind_}; }

    // The line's page: for a look-up, its state and name only.
    opened_page page;

private:
    friend class read_ahead;

    void set(line_task task, const list_line& line);
    // Whether another line of any length can still be looked up with those
    // here, up to `most` lines; `add_line` adds it.
    bool has_room_for_look_up(std::size_t most) const;
    void add_line(const list_line& line);
    // Looks the lines up in turn, up to the first that leads to no page.
    void look_up(page_resolver& resolver);
    // The rest of a line's room, for its page's first block.
    std::span<char> first_block() { return {bytes_ + longest_line, first_block_size}; }

    // Done, by a helper or the run: from then on the run's.
    bool done_ = false;
    // Taken by a helper, and not yet done.
    bool with_helper_ = false;
    // It counts among the files that helpers may hold open.
    bool counts_as_open_file_ = false;
    line_task task_ = line_task::open;
    line_kind kind_ = line_kind::bytes;
    std::size_t line_at_ = 0;
    std::size_t size_ = 0;
    // The lines here (one for a page to open), one after the other in
    // `bytes_`, up to `end_`.
    std::size_t lines_ = 0;
    std::size_t end_ = 0;
    std::size_t sizes_[most_looked_up_together] = {};
    line_kind kinds_[most_looked_up_together] = {};
    // The line, then its page's first block; or the lines looked up.
    char bytes_[longest_line + first_block_size];
};

// How many helpers a run starts with, and how many it may have at most;
// and whether the bodies of large pages are written in a thread of their own.
struct helper_counts {
    std::size_t first = 0;
    std::size_t most = 0;
    bool writer = false;
    // How many it starts with for the look-up before the merge, where a
    // line costs a helper what it costs the run.
    std::size_t first_looking_up = 0;

    helper_counts looking_up() const { return {first_looking_up, most, false, first_looking_up}; }
};

// Large: made for the merge, and before it for the look-up, one at a time.
class read_ahead {
public:
    // The lines in the queue at once.
    static constexpr std::size_t queue_size = 16;

    // `resolver` is the run's own, for the lines it does itself; each helper
    // has its own. With no helpers (or where none can be started), the run
    // does every line itself, in the same way.
    //
    // Helpers mostly wait for the system, so how many there are follows how
    // long the pages keep them, not the processors: where the run waits for
    // the oldest line, every helper is busy with a line, more wait to be
    // taken, and lines have lately kept helpers (or the run) for long, one
    // more is started, up to `most`; likewise where the run is about to do
    // a line itself while more wait. Pages that answer at once never start
    // one; pages on a slow share keep many questions in flight.
    read_ahead(page_resolver& resolver, const file_identity& output, helper_counts helpers);
    // Waits for helpers that wait for a line, and for one busy with a line
    // no longer than `grace`: it may be held up in the system for long, and
    // the run is over.
    ~read_ahead();
    static constexpr std::chrono::milliseconds grace{20};
    read_ahead(const read_ahead&) = delete;
    read_ahead& operator=(const read_ahead&) = delete;

    bool full() const;
    bool empty() const;

    // Adds a line to be done (the line is copied): not when full(). Lines
    // to look up that are answered quickly are gathered, many to a slot,
    // and handed to the helpers as the slot fills, or by `front`.
    void push(line_task task, const list_line& line);

    // The oldest line, done: by a helper, or else by the run, now. Its page
    // is as it is now, ready to merge. Of lines looked up together: the
    // first that leads to no page, or else (all found) the last.
    queued_line& front();

    // Done with the oldest line: its page is closed.
    void pop();

    // How many helpers have been started.
    std::size_t helpers() const { return helpers_.size(); }

    // A line that keeps a helper this long waits for the system: far longer
    // than a page on a local disk takes.
    static constexpr std::chrono::microseconds slow_line{500};

private:
    struct shared;

    // Hands the next slot over to the helpers.
    void publish();
    // The lines gathered for look-up, if any, to the helpers.
    void hand_over();
    // The run's own opening of the line's page, as without help.
    void open_as_run(queued_line& line);
    // Helpers give back every file they hold, and open no more.
    void give_back_files();
    // One more helper, where one can be started. False where not.
    bool start_helper();

    page_resolver& resolver_;
    // What the run and the helpers share: kept alive by each of them, so
    // that a helper still held up in the system when the run ends finds it.
    std::shared_ptr<shared> shared_;
    // Where that is left to a helper held up when the run ends: kept where
    // the process can find it, so that it counts as in use, not as lost.
    static std::shared_ptr<shared>* left_to_helpers_;
    const std::size_t most_helpers_;
    std::vector<std::thread> helpers_;
    // The run gathers lines to look up in the next slot, not yet handed
    // over; as many as `look_ups_together`, which follows how long lines
    // take of late.
    bool gathering_ = false;
    std::size_t look_ups_together_ = queued_line::most_looked_up_together;
};

// How many helpers a run has: none where the tool is built without them.
// Else at first a few where the process may use more than two processors,
// and none on fewer; for the look-up, as many as the processors, up to the
// same few. At most twelve, and as few as the process's limit of open files
// asks. A writer thread where it may use two.
helper_counts helpers_for_this_run();
