#pragma once

// Reading ahead. Most of what many small pages cost is the system's: opening,
// identifying and closing each one. So a few helper threads take the next
// lines of the list, find their pages, open them and read their first block
// into a ring of fixed buffers, while the run merges the page before them.
// The run takes the lines back strictly in list order and does all that
// shows (writing the output, every message) itself. What is unusual about a
// line (it names no file, a pipe or a device, a file that will not open, the
// output) is left to the run, to do as it does without help: so helpers only
// ever open plain files, and nothing they do can be seen but its speed.
//
// The memory is fixed: the ring, whatever the pages and the list.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "body.h"
#include "list.h"
#include "platform.h"
#include "resolver.h"

// What is asked of a line: whether it leads to the output (before an
// existing output is emptied), or its page, opened and begun.
enum class ahead_task { look_up, open };

// One line of the list, and what was found for it.
class ahead_line {
public:
    // The first block of a page, read ahead: enough for most pages whole.
    static constexpr std::size_t first_block_size = 64 * 1024;

    list_line line() const { return {{text_, size_}, kind_}; }

    // ahead_task::look_up: the line's page is the output, found by name
    // number `candidate`.
    bool is_output = false;
    // ahead_task::open: whether the page was found and begun; if not, the
    // line is left to the run. Its first block, and whether that is all of
    // it: then it is closed already, else `page.file` stands behind it.
    bool begun = false;
    page_found page;
    std::string_view first_block() const { return {first_block_, first_size_}; }
    bool whole = false;
    bool read_failed = false;

private:
    friend class read_ahead;

    void set(ahead_task task, const list_line& line);
    // `may_open`: whether a file may be opened for it.
    void work(page_resolver& resolver, const file_identity& output, bool may_open);
    // Whether it holds a file open.
    bool holds_file() const { return page.file != nullptr; }

    // Done, by a helper or the run: then the run's until it is dropped.
    bool done_ = false;
    // It counts among the files that read ahead may hold open.
    bool may_open_ = false;
    ahead_task task_ = ahead_task::open;
    line_kind kind_ = line_kind::bytes;
    std::size_t size_ = 0;
    char text_[longest_line];
    std::size_t first_size_ = 0;
    char first_block_[first_block_size];
};

// Writes the bodies in a thread of its own, so that the run reads and
// searches the next block of a page while the last one is written. One
// write at a time, in order; a write that fails stops the rest.
class output_writer final : public body_sink {
public:
    output_writer(std::FILE* output, bool text_mode);
    ~output_writer();
    output_writer(const output_writer&) = delete;
    output_writer& operator=(const output_writer&) = delete;

    bool pass(std::string_view bytes) override;
    bool settle() override;

private:
    void write();

    std::FILE* const output_;
    const bool text_mode_;
    std::string_view bytes_;
    bool busy_ = false;
    bool failed_ = false;
    bool quitting_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
};

// Large: made once for a run.
class read_ahead {
public:
    // The lines in the ring at once.
    static constexpr std::size_t ring_size = 16;

    // `resolver` is the run's own, for the lines it does itself; the helpers
    // have theirs. With no helpers, the run does every line itself, in the
    // same way.
    read_ahead(page_resolver& resolver, const file_identity& output, std::size_t helpers);
    ~read_ahead();
    read_ahead(const read_ahead&) = delete;
    read_ahead& operator=(const read_ahead&) = delete;

    bool full() const { return added_ - dropped_ == ring_size; }
    bool empty() const { return added_ == dropped_; }

    // Adds a line to be done (the line is copied): not when full().
    void add(ahead_task task, const list_line& line);

    // The oldest line, done: by a helper, or else by the run, now.
    ahead_line& oldest();

    // Done with the oldest line: its page is closed.
    void drop_oldest();

private:
    // Pages that read ahead may hold open at once, beyond the run's own one:
    // one a helper, while it opens and reads, and the large pages in the
    // ring, which are not read whole. Where none more may be opened, the
    // line is left to the run; so a run takes few more descriptors than it
    // would without help.
    static constexpr std::size_t most_files_open = 4;

    void help(std::unique_ptr<page_resolver> resolver);
    ahead_line& slot(std::uint64_t number) { return ring_[number % ring_size]; }
    // The line is done, under the lock.
    void finish(ahead_line& line);

    page_resolver& resolver_;
    const file_identity output_;
    std::array<ahead_line, ring_size> ring_;
    // Line numbers since the start: added, taken by a helper or the run, and
    // dropped by the run. Changed under the lock only.
    std::uint64_t added_ = 0;
    std::uint64_t taken_ = 0;
    std::uint64_t dropped_ = 0;
    std::size_t files_open_ = 0;
    bool stopping_ = false;
    std::mutex mutex_;
    std::condition_variable line_added_;
    std::condition_variable line_done_;
    std::vector<std::thread> helpers_;
};

// How many helpers a run has: none where the process may use one processor
// only, or where the tool is built without them; else a few.
std::size_t helpers_for_this_run();
