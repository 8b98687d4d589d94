#include "read_ahead.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>

void queued_line::set(line_task task, const list_line& line) {
    task_ = task;
    lines_ = 0;
    end_ = 0;
    add_line(line);
    page.clear();
}

bool queued_line::has_room_for_look_up(std::size_t most) const {
    return task_ == line_task::look_up && lines_ < most && end_ + longest_line <= sizeof bytes_;
}

void queued_line::add_line(const list_line& line) {
    kind_ = line.kind;
    line_at_ = end_;
    size_ = std::min(line.text.size(), longest_line);
    if (size_ > 0)
        std::memcpy(bytes_ + end_, line.text.data(), size_);
    kinds_[lines_] = kind_;
    sizes_[lines_++] = size_;
    end_ += size_;
}

void queued_line::look_up(page_resolver& resolver) {
    line_at_ = 0;
    for (std::size_t i = 0; i < lines_; line_at_ += sizes_[i++]) {
        size_ = sizes_[i];
        kind_ = kinds_[i];
        page.state = resolver.look_up(line(), page.name);
        if (page.state != page_state::found)
            return;
    }
}

struct read_ahead::shared {
    shared(const file_identity& output, std::size_t most_helpers)
        : output(output), most_files_open(most_helpers + large_pages_held) {}

    // Large pages in the queue, which are not read whole, held open at once.
    static constexpr std::size_t large_pages_held = 4;

    queued_line& slot(std::uint64_t number) { return queue[number % queue_size]; }
    const queued_line& slot(std::uint64_t number) const { return queue[number % queue_size]; }

    // A helper's share of the work: lines as they come, until told to stop.
    void help();
    // Does a line, as a helper.
    void work_ahead(queued_line& line, page_resolver& resolver, bool may_open);
    // The line is done, under the lock, after it took `took`.
    void finish(queued_line& line, std::chrono::steady_clock::duration took);

    const file_identity output;
    // Pages that helpers may hold open at once: one for each helper while it
    // opens and reads, and a few large ones. Where none more may be opened,
    // the line is left to the run; so a run takes no more descriptors than
    // its limit of open files allows for help (see helpers_for_this_run).
    const std::size_t most_files_open;
    std::array<queued_line, queue_size> queue;
    // Line numbers since the start: pushed, taken by a helper or the run,
    // and popped by the run. Changed under the lock only.
    std::uint64_t pushed = 0;
    std::uint64_t taken = 0;
    std::uint64_t popped = 0;
    std::size_t files_open = 0;
    // Helpers waiting for a line, and helpers busy with one.
    std::size_t idle_helpers = 0;
    std::size_t working = 0;
    // How long a helper or the run takes over a line, of late.
    std::chrono::steady_clock::duration line_time{};
    // Helpers open no more files: the run needs the descriptors.
    bool no_more_files = false;
    bool stopping = false;
    std::mutex mutex;
    std::condition_variable line_pushed;
    std::condition_variable line_done;
};

read_ahead::read_ahead(page_resolver& resolver, const file_identity& output, helper_counts helpers)
    : resolver_(resolver), shared_(std::make_shared<shared>(output, helpers.most)), most_helpers_(helpers.most) {
    helpers_.reserve(most_helpers_);
    for (std::size_t i = 0; i < std::min(helpers.first, most_helpers_) && start_helper(); ++i) {
    }
}

bool read_ahead::start_helper() {
    if (helpers_.size() == most_helpers_)
        return false;
    try {
        helpers_.emplace_back([state = shared_] { state->help(); });
        return true;
    } catch (const std::system_error&) {
        // Fewer helpers, or none: the run does the rest itself.
        return false;
    } catch (const std::bad_alloc&) {
        // The same where the thread's own start takes memory there is none of.
        return false;
    }
}

read_ahead::~read_ahead() {
    shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    s.stopping = true;
    s.line_pushed.notify_all();
    // Helpers that wait for a line end at once, and are waited for: a thread
    // still running while the process ends may meet the C runtime's own end
    // (Windows). One busy with a line is given a moment; one held up in the
    // system longer is not waited for, and what it shares is left to it.
    const bool all_idle = s.line_done.wait_for(lock, grace, [&] { return s.working == 0; });
    lock.unlock();
    for (std::thread& helper : helpers_) {
        if (all_idle)
            helper.join();
        else
            helper.detach();
    }
    // Never freed: a helper may still use it.
    if (!all_idle)
        left_to_helpers_ = new std::shared_ptr<shared>(shared_);
}

std::shared_ptr<read_ahead::shared>* read_ahead::left_to_helpers_ = nullptr;

bool read_ahead::full() const {
    const shared& s = *shared_;
    const bool no_free_slot = s.pushed + gathering_ - s.popped == queue_size;
    return no_free_slot && !(gathering_ && s.slot(s.pushed).has_room_for_look_up(look_ups_together_));
}

bool read_ahead::empty() const { return shared_->pushed == shared_->popped && !gathering_; }

void read_ahead::push(line_task task, const list_line& line) {
    shared& s = *shared_;
    if (gathering_) {
        queued_line& gathered = s.slot(s.pushed);
        if (task == line_task::look_up && gathered.has_room_for_look_up(look_ups_together_)) {
            gathered.add_line(line);
            return;
        }
        hand_over();
    }
    queued_line& next = s.slot(s.pushed);
    next.set(task, line);
    next.done_ = false;
    if (task == line_task::look_up && next.has_room_for_look_up(look_ups_together_))
        gathering_ = true;
    else
        publish();
}

void read_ahead::hand_over() {
    if (gathering_) {
        gathering_ = false;
        publish();
    }
}

void read_ahead::publish() {
    shared& s = *shared_;
    {
        const std::lock_guard lock(s.mutex);
        ++s.pushed;
        // Lines that keep a helper long are looked up one to a slot, so that
        // many helpers can wait for them at once.
        look_ups_together_ = s.line_time < slow_line ? queued_line::most_looked_up_together : 1;
    }
    s.line_pushed.notify_one();
}

void read_ahead::shared::finish(queued_line& line, std::chrono::steady_clock::duration took) {
    // The last few lines count most.
    line_time = (7 * line_time + took / static_cast<int>(line.lines_)) / 8;
    line.page.slow_to_open = took >= slow_line;
    line.done_ = true;
    line.with_helper_ = false;
    // A page read whole is closed already, and one not opened holds nothing.
    if (line.counts_as_open_file_ && !line.page.file) {
        line.counts_as_open_file_ = false;
        --files_open;
    }
}

queued_line& read_ahead::front() {
    hand_over();
    shared& s = *shared_;
    queued_line& oldest = s.slot(s.popped);
    std::unique_lock lock(s.mutex);
    if (!oldest.done_) {
        // A line no helper has taken yet the run does itself rather than
        // wait: the oldest only. Any other may keep it for long (a page on a
        // slow share) while the oldest, done meanwhile, ends the run.
        const bool run_does_it = s.taken == s.popped;
        if (run_does_it)
            ++s.taken;
        // Lines that take long, more of them waiting, and every helper busy:
        // let one more get on with those meanwhile.
        if (s.idle_helpers == 0 && s.taken < s.pushed && s.line_time >= slow_line)
            start_helper();
        if (run_does_it) {
            lock.unlock();
            const auto began = std::chrono::steady_clock::now();
            if (oldest.task_ == line_task::look_up)
                oldest.look_up(resolver_);
            else
                open_as_run(oldest);
            const auto took = std::chrono::steady_clock::now() - began;
            lock.lock();
            s.finish(oldest, took);
        } else {
            s.line_done.wait(lock, [&] { return oldest.done_; });
        }
    }
    lock.unlock();
    if (oldest.task_ == line_task::open &&
        (oldest.page.state == page_state::left_to_run || !page_resolver::make_current(oldest.page)))
        open_as_run(oldest);
    return oldest;
}

void read_ahead::open_as_run(queued_line& line) {
    resolver_.open(line.line(), line.page, opening::any_file);
    // Those the helpers hold, or held for a moment while they opened a page,
    // are the run's again.
    if (line.page.state == page_state::out_of_descriptors && !helpers_.empty()) {
        give_back_files();
        resolver_.open(line.line(), line.page, opening::any_file);
    }
}

void read_ahead::give_back_files() {
    shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    s.no_more_files = true;
    // Those that a helper opens now are given back as it finishes.
    s.line_done.wait(lock, [&] {
        for (std::uint64_t number = s.popped; number < s.taken; ++number)
            if (s.slot(number).with_helper_)
                return false;
        return true;
    });
    for (std::uint64_t number = s.popped; number < s.taken; ++number) {
        queued_line& line = s.slot(number);
        if (line.counts_as_open_file_) {
            line.page.clear();
            line.page.state = page_state::left_to_run;
            line.counts_as_open_file_ = false;
            --s.files_open;
        }
    }
}

void read_ahead::pop() {
    shared& s = *shared_;
    queued_line& line = s.slot(s.popped);
    line.page.clear();
    const std::lock_guard lock(s.mutex);
    if (line.counts_as_open_file_) {
        line.counts_as_open_file_ = false;
        --s.files_open;
    }
    ++s.popped;
}

void read_ahead::shared::work_ahead(queued_line& line, page_resolver& resolver, bool may_open) {
    if (line.task_ == line_task::look_up) {
        line.look_up(resolver);
        return;
    }
    if (!may_open) {
        line.page.state = page_state::left_to_run;
        return;
    }
    resolver.open(line.line(), line.page, opening::plain_file_only);
    // Only a page begun is taken from here: a line that names no file, or
    // the output, the run sees to at its turn, as it stands then.
    if (line.page.state == page_state::opened) {
        page_resolver::read_first_bytes(line.page, line.first_block());
    } else {
        line.page.clear();
        line.page.state = page_state::left_to_run;
    }
}

void read_ahead::shared::help() {
    std::unique_ptr<page_resolver> resolver;
    try {
        resolver = std::make_unique<page_resolver>(output);
    } catch (const std::bad_alloc&) {
        return;  // one helper fewer
    }
    for (;;) {
        std::unique_lock lock(mutex);
        ++idle_helpers;
        line_pushed.wait(lock, [this] { return stopping || taken < pushed; });
        --idle_helpers;
        if (stopping)
            return;
        queued_line& line = slot(taken++);
        line.with_helper_ = true;
        ++working;
        const bool may_open = line.task_ == line_task::open && !no_more_files && files_open < most_files_open;
        line.counts_as_open_file_ = may_open;
        files_open += may_open;
        lock.unlock();
        const auto began = std::chrono::steady_clock::now();
        work_ahead(line, *resolver, may_open);
        const auto took = std::chrono::steady_clock::now() - began;
        lock.lock();
        finish(line, took);
        --working;
        lock.unlock();
        line_done.notify_all();
    }
}

helper_counts helpers_for_this_run() {
#if BODYWELD_READ_AHEAD
    // Where pages answer at once, a few keep the run busy, given the
    // processors for them: a helper's page costs the system about twice what
    // the run's merge of it costs (a path descriptor, the file's reopening,
    // its first block), and more than six only take turns at the queue. On
    // two, the one beside the run's own is the writer's, and helpers would
    // only take turns with the run.
    constexpr std::size_t first_helpers = 6;
    const std::size_t processors = usable_processors();
    const std::size_t first = processors <= 2 ? 0 : std::min(processors, first_helpers);
    // A look-up is one question by name, the same for a helper as for the
    // run, and the run does only the oldest: on two processors, two helpers
    // ask while the run waits.
    const std::size_t first_looking_up = processors < 2 ? 0 : std::min(processors, first_helpers);
    // A helper holds two descriptors for a moment while it opens a page,
    // and the queue a few large pages: a limit of open files that leaves
    // too few for the run's own allows fewer helpers. (Where the run's own
    // open finds none free, they give theirs back.)
    constexpr std::size_t run_files = 8;
    const std::size_t limit = open_file_limit();
    const std::size_t by_files = limit > run_files ? (limit - run_files) / 4 : 0;
    const std::size_t most = std::min(read_ahead::queue_size - 4, by_files);
    return {first, most, processors >= 2, first_looking_up};
#else
    return {};
#endif
}
