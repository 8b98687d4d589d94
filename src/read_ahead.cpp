#include "read_ahead.h"

#include <algorithm>
#include <cstring>

#include "text_mode.h"

void ahead_line::set(ahead_task task, const list_line& line) {
    task_ = task;
    kind_ = line.kind;
    size_ = std::min(line.text.size(), sizeof text_);
    if (size_ > 0)
        std::memcpy(text_, line.text.data(), size_);
    is_output = false;
    begun = false;
    page = {};
    first_size_ = 0;
    whole = false;
    read_failed = false;
}

void ahead_line::work(page_resolver& resolver, const file_identity& output, bool may_open) {
    if (task_ == ahead_task::look_up) {
        const page_found found = resolver.look_up(line());
        is_output = found.name && same_file(found.identity, output);
        page.candidate = found.candidate;
        return;
    }
    if (!may_open)
        return;
    page = resolver.open_ahead(line());
    // The name points into the resolver's own room, which its next line
    // takes: the run asks for it again by its number.
    page.name = nullptr;
    if (!page.file)
        return;
    begun = true;
    // copy_body reads in large blocks of its own; a stream buffer would only
    // copy every byte once more.
    std::FILE* file = page.file.get();
    std::setvbuf(file, nullptr, _IONBF, 0);
    const bool sized = page.identity.is_regular && page.identity.size > 0;
    const std::size_t wanted =
        sized ? static_cast<std::size_t>(std::min<std::uint64_t>(page.identity.size, sizeof first_block_))
              : sizeof first_block_;
    first_size_ = std::fread(first_block_, 1, wanted, file);
    read_failed = std::ferror(file) != 0;
    whole = !read_failed && (sized ? first_size_ == page.identity.size : first_size_ < wanted && std::feof(file));
    if (whole)
        page.file.reset();
}

read_ahead::read_ahead(page_resolver& resolver, const file_identity& output, std::size_t helpers)
    : resolver_(resolver), output_(output) {
    for (std::size_t i = 0; i < helpers; ++i)
        helpers_.emplace_back(&read_ahead::help, this, std::make_unique<page_resolver>(output));
}

read_ahead::~read_ahead() {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    line_added_.notify_all();
    for (std::thread& helper : helpers_)
        helper.join();
}

void read_ahead::add(ahead_task task, const list_line& line) {
    ahead_line& next = slot(added_);
    next.set(task, line);
    {
        const std::lock_guard lock(mutex_);
        next.done_ = false;
        ++added_;
    }
    line_added_.notify_one();
}

void read_ahead::finish(ahead_line& line) {
    line.done_ = true;
    // A page read whole is closed already, and one not opened holds nothing.
    if (line.may_open_ && !line.holds_file()) {
        line.may_open_ = false;
        --files_open_;
    }
}

ahead_line& read_ahead::oldest() {
    ahead_line& oldest = slot(dropped_);
    std::unique_lock lock(mutex_);
    for (;;) {
        if (oldest.done_)
            return oldest;
        // A line no helper has taken yet the run does itself rather than
        // wait: the oldest, and while a look-up is still under way, those
        // after it. A page it opens itself, as it would without help: there
        // is nothing to gain from the care that reading ahead takes.
        const bool looking_up = oldest.task_ == ahead_task::look_up;
        if (taken_ == dropped_ || (looking_up && taken_ < added_)) {
            ahead_line& line = slot(taken_++);
            lock.unlock();
            line.work(resolver_, output_, false);
            lock.lock();
            finish(line);
            continue;
        }
        line_done_.wait(lock, [&] { return oldest.done_ || (looking_up && taken_ < added_); });
    }
}

void read_ahead::drop_oldest() {
    ahead_line& line = slot(dropped_);
    line.page = {};
    const std::lock_guard lock(mutex_);
    if (line.may_open_) {
        line.may_open_ = false;
        --files_open_;
    }
    ++dropped_;
}

void read_ahead::help(std::unique_ptr<page_resolver> resolver) {
    for (;;) {
        std::unique_lock lock(mutex_);
        line_added_.wait(lock, [this] { return stopping_ || taken_ < added_; });
        if (stopping_)
            return;
        ahead_line& line = slot(taken_++);
        const bool may_open = line.task_ == ahead_task::open && files_open_ < most_files_open;
        line.may_open_ = may_open;
        files_open_ += may_open;
        lock.unlock();
        line.work(*resolver, output_, may_open);
        lock.lock();
        finish(line);
        lock.unlock();
        line_done_.notify_one();
    }
}

output_writer::output_writer(std::FILE* output, bool text_mode)
    : output_(output), text_mode_(text_mode), thread_(&output_writer::write, this) {}

output_writer::~output_writer() {
    {
        const std::lock_guard lock(mutex_);
        quitting_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

bool output_writer::pass(std::string_view bytes) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    if (failed_)
        return false;
    bytes_ = bytes;
    busy_ = true;
    lock.unlock();
    changed_.notify_all();
    return true;
}

bool output_writer::settle() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !busy_; });
    return !failed_;
}

void output_writer::write() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return quitting_ || busy_; });
        // Quitting, with nothing left to write.
        if (!busy_)
            return;
        const std::string_view bytes = bytes_;
        lock.unlock();
        const bool written = write_text(output_, bytes, text_mode_);
        lock.lock();
        failed_ = failed_ || !written;
        busy_ = false;
        changed_.notify_all();
    }
}

std::size_t helpers_for_this_run() {
#if BODYWELD_READ_AHEAD
    // They mostly wait for the system: a few keep the run busy.
    constexpr std::size_t most_helpers = 3;
    const std::size_t processors = usable_processors();
    return processors < 2 ? 0 : std::min(processors, most_helpers);
#else
    return 0;
#endif
}
