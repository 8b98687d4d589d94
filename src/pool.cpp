#include "pool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>

namespace {

using clock = std::chrono::steady_clock;

// What the run waits for, or what a helper has just finished.
struct job_id {
    enum class what { nothing, any, line, block };
    what is = what::nothing;
    std::uint64_t number = 0;
    bool operator==(const job_id&) const = default;
};

}  // namespace

const std::size_t fixed_helpers_of_build = BODYWELD_FIXED_HELPERS;

// The blocks of one large page: a ring of buffers, each read by one job at
// its own place in the file. Kept alive by every job of it under way, so that
// its buffers and its handle outlast a run that is done with the page.
struct job_queue::block_set {
    struct block {
        std::size_t size = 0;  // bytes read into it
        bool failed = false;
        bool done = false;
        std::unique_ptr<char[]> bytes;
    };

    block_set(read_handle handle, std::uint64_t from, std::uint64_t end) : handle(handle), from(from), end(end) {}
    ~block_set() { close_read_handle(handle); }
    block_set(const block_set&) = delete;
    block_set& operator=(const block_set&) = delete;

    block& at(std::uint64_t number) { return ring[number % block_count]; }
    // Where a block begins in the file, and the bytes asked of it.
    std::uint64_t offset_of(std::uint64_t number) const { return from + number * block_size; }
    std::size_t wanted_of(std::uint64_t number) const {
        return static_cast<std::size_t>(std::min<std::uint64_t>(block_size, end - offset_of(number)));
    }
    // A buffer is free and the page is not yet asked for to its end.
    bool has_block_to_read() const { return !ended && claimed - used < block_count && offset_of(claimed) < end; }
    // The next block, claimed for reading: its number. Under the lock.
    std::uint64_t claim_next_block() {
        at(claimed).failed = false;
        at(claimed).done = false;
        return claimed++;
    }
    // The job itself, outside the lock: the block is its reader's.
    void read(std::uint64_t number) {
        block& b = at(number);
        b.size = read_at(handle, b.bytes.get(), wanted_of(number), offset_of(number), b.failed);
    }

    const read_handle handle;
    std::array<block, block_count> ring;
    // Blocks by number since the start: claimed by a helper or the run, and
    // used up by the run. Changed under the lock only.
    std::uint64_t claimed = 0;
    std::uint64_t used = 0;
    const std::uint64_t from;
    const std::uint64_t end;
    // What the run has copied of the oldest block.
    std::size_t used_of_oldest = 0;
    // The run is done with the page, or a block was cut short: no more jobs.
    bool ended = false;
};

struct job_queue::shared {
    shared(const file_identity& output, std::size_t most_helpers)
        : output(output), most_files_open(most_helpers + job_queue::large_pages_held) {}

    // A sleeping helper is woken only where this many more lines wait than
    // the helpers at work will take, so that a wake-up is shared by a few.
    static constexpr std::size_t jobs_for_a_wake_up = 4;

    // Where a line stands. Changed under the lock only.
    struct progress {
        bool done = false;
        bool holds_file = false;  // it counts among the files helpers hold
    };
    // A job as a helper (or the run) takes it: a line's, or a block's.
    struct job {
        std::uint64_t number = 0;
        // A descriptor may be spent on it.
        bool may_open = false;
        // The system is asked whether its page is in memory.
        bool sample = false;
        std::shared_ptr<block_set> blocks;  // a block's job; else a line's
        job_id id() const { return {blocks ? job_id::what::block : job_id::what::line, number}; }
    };

    queued_line& line(std::uint64_t number) { return lines[number % queue_size]; }
    progress& progress_of(std::uint64_t number) { return progress_by_slot[number % queue_size]; }

    // A helper's share of the work: jobs as they come, until told to stop.
    void help();
    // The next job for a helper, where there is one and it may work: the
    // blocks of the page being merged first. Under the lock.
    bool next_job_for_helper(job& next);
    // The run's own job for the oldest line, or the next block. Under the lock.
    job line_job_for_run();
    job block_job_for_run();
    // Whether the next job takes a sample, and what one found. Under the lock.
    bool sample_next();
    void take_sample(page_start found);
    // Does the taken job outside `lock`, by a helper or the run alike (a
    // block's read, a look-up, an opening by `open`), then marks it done.
    template <typename opening_work>
    void do_job(std::unique_lock<std::mutex>& lock, const job& next, page_resolver& resolver, opening_work open);
    void mark_done(const job& next, clock::duration took, std::optional<page_start> said);
    // Jobs of late keep their taker waiting for the system. Under the lock.
    bool jobs_wait_for_system() const { return job_time >= slow_job_time; }
    job_signs signs(job_kind kind, std::size_t processors, std::size_t most) const;
    // Lets go of `lock`, and then wakes a helper asleep where jobs wait that
    // no helper at work will take soon.
    void unlock_and_wake_if_wanted(std::unique_lock<std::mutex>& lock);
    // The run waits under `lock` until `finished`, for `job`. For one that
    // takes the processor it looks again for about what such jobs take
    // before it sleeps.
    template <typename predicate>
    void run_waits_for(std::unique_lock<std::mutex>& lock, job_id job, predicate finished);

    const file_identity output;
    // Pages that helpers may hold open at once: one for each helper while it
    // opens and reads, and a few large ones.
    const std::size_t most_files_open;
    std::array<queued_line, queue_size> lines;
    std::array<progress, queue_size> progress_by_slot;
    // Line numbers since the start: added, taken by a helper or the run, and
    // dropped by the run. Changed under the lock only.
    std::uint64_t added = 0;
    std::uint64_t taken = 0;
    std::uint64_t dropped = 0;
    std::size_t files_open = 0;
    // The blocks of the page being merged, if they are jobs.
    std::shared_ptr<block_set> blocks;
    // Helpers that may take jobs (changed by the run only, so read by it
    // without the lock), those busy with one, and those asleep.
    std::size_t allowed = 0;
    std::size_t busy = 0;
    std::size_t asleep = 0;
    // How long a job takes a helper or the run, of late.
    clock::duration job_time{};
    // Jobs before the next sample, and what the last one found. Pages are
    // on the disk from a sample that finds one there until a sampling's
    // worth of samples in a row find theirs in memory: a page read ahead
    // by the system meanwhile says nothing of the next.
    std::size_t jobs_to_next_sample = 0;
    std::optional<page_start> last_sample;
    bool pages_on_disk = false;
    std::size_t in_memory_in_a_row = 0;
    // Helpers open no more files: the run needs the descriptors.
    bool no_more_files = false;
    bool stopping = false;
    // What the run waits for, if it waits.
    job_id awaited;
    // Jobs finished by helpers since the start, for a run that looks again
    // before it sleeps. Changed under the lock, read without it.
    std::atomic<std::uint64_t> jobs_finished{0};
    std::mutex mutex;
    std::condition_variable job_added;
    std::condition_variable job_finished;
};

bool job_queue::shared::sample_next() {
    // Where pages are on the disk (or nothing tells), every job asks, so
    // that every page out of memory is begun.
    if (jobs_to_next_sample > 0 && last_sample == page_start::in_memory && !pages_on_disk) {
        --jobs_to_next_sample;
        return false;
    }
    jobs_to_next_sample = jobs_a_sample - 1;
    return true;
}

void job_queue::shared::take_sample(page_start found) {
    last_sample = found;
    if (found == page_start::on_disk) {
        pages_on_disk = true;
        in_memory_in_a_row = 0;
    } else if (found == page_start::in_memory && pages_on_disk && ++in_memory_in_a_row == jobs_a_sample) {
        pages_on_disk = false;
    }
}

bool job_queue::shared::next_job_for_helper(job& next) {
    if (stopping || busy >= allowed)
        return false;
    if (blocks && blocks->has_block_to_read()) {
        next = {.number = blocks->claim_next_block(), .blocks = blocks};
        return true;
    }
    if (taken == added)
        return false;
    next = {.number = taken++, .may_open = false, .sample = sample_next(), .blocks = nullptr};
    // A look-up opens its page only for the hint, and not where each call
    // is a round trip (a share), which the merge asks again in any case.
    const bool opens = line(next.number).task() == line_task::open || (next.sample && !jobs_wait_for_system());
    next.may_open = opens && !no_more_files && files_open < most_files_open;
    progress_of(next.number).holds_file = next.may_open;
    files_open += next.may_open;
    return true;
}

job_queue::shared::job job_queue::shared::line_job_for_run() {
    const std::uint64_t number = taken++;
    const bool sample = sample_next();
    const bool hint = line(number).task() == line_task::open || !jobs_wait_for_system();
    return {.number = number, .may_open = hint, .sample = sample, .blocks = nullptr};
}

job_queue::shared::job job_queue::shared::block_job_for_run() { return {.number = blocks->claim_next_block(), .blocks = blocks}; }

template <typename opening_work>
void job_queue::shared::do_job(std::unique_lock<std::mutex>& lock, const job& next, page_resolver& resolver,
                          opening_work open) {
    lock.unlock();
    const auto began = clock::now();
    std::optional<page_start> said;
    if (next.blocks)
        next.blocks->read(next.number);
    else if (line(next.number).task() == line_task::look_up)
        said = line(next.number).look_up(resolver, next.may_open && next.sample);
    else
        said = open(line(next.number), next);
    const auto took = clock::now() - began;
    lock.lock();
    mark_done(next, took, said);
}

void job_queue::shared::mark_done(const job& next, clock::duration took, std::optional<page_start> said) {
    job_time = (7 * job_time + took) / 8;
    if (said)
        take_sample(*said);
    if (next.blocks) {
        next.blocks->at(next.number).done = true;
        return;
    }
    progress& line_progress = progress_of(next.number);
    line_progress.done = true;
    // A page read whole is closed already, and one not opened holds nothing.
    if (line_progress.holds_file && !line(next.number).page.file) {
        line_progress.holds_file = false;
        --files_open;
    }
}

job_signs job_queue::shared::signs(job_kind kind, std::size_t processors, std::size_t most) const {
    return {.kind = kind,
            .list_is_long = added >= queue_size,
            .wait_for_system = jobs_wait_for_system(),
            .not_in_memory = pages_on_disk,
            .processors = processors,
            .most = most};
}

void job_queue::shared::unlock_and_wake_if_wanted(std::unique_lock<std::mutex>& lock) {
    const std::size_t lines_waiting = static_cast<std::size_t>(added - taken);
    // Blocks are read ahead only where reads wait for the system.
    const bool blocks_wait = blocks && blocks->has_block_to_read();
    const bool wake = asleep > 0 && busy < allowed &&
                      (blocks_wait || jobs_wait_for_system() || lines_waiting >= busy + jobs_for_a_wake_up);
    lock.unlock();
    if (wake)
        job_added.notify_one();
}

template <typename predicate>
void job_queue::shared::run_waits_for(std::unique_lock<std::mutex>& lock, job_id job, predicate finished) {
    // A sleep and its wake-up cost the run more than a quick page.
    if (!jobs_wait_for_system()) {
        const auto until = clock::now() + job_time;
        while (!finished() && clock::now() < until) {
            const std::uint64_t seen = jobs_finished.load(std::memory_order_relaxed);
            lock.unlock();
            while (jobs_finished.load(std::memory_order_relaxed) == seen && clock::now() < until)
                std::this_thread::yield();
            lock.lock();
        }
    }
    awaited = job;
    job_finished.wait(lock, finished);
    awaited = {};
}

void job_queue::shared::help() {
    std::unique_ptr<page_resolver> resolver;
    try {
        resolver = std::make_unique<page_resolver>(output);
    } catch (const std::bad_alloc&) {
        return;  // one helper fewer
    }
    std::unique_lock lock(mutex);
    job next;
    for (;;) {
        while (!next_job_for_helper(next)) {
            if (stopping)
                return;
            ++asleep;
            job_added.wait(lock);
            --asleep;
        }
        ++busy;
        do_job(lock, next, *resolver, [&](queued_line& line, const job& taken) {
            return line.open_ahead(*resolver, taken.may_open, taken.sample);
        });
        jobs_finished.fetch_add(1, std::memory_order_relaxed);
        const bool run_waits_for_it = awaited.is == job_id::what::any || awaited == next.id();
        next.blocks.reset();
        --busy;
        if (run_waits_for_it) {
            lock.unlock();
            job_finished.notify_one();
            lock.lock();
        }
    }
}

job_queue::job_queue(page_resolver& resolver, const file_identity& output, std::size_t most, std::size_t fixed,
           helper_count_rule rule)
    : resolver_(resolver),
      most_helpers_(most),
      fixed_helpers_(std::min(fixed, most)),
      processors_(usable_processors()),
      rule_(std::move(rule)),
      shared_(std::make_shared<shared>(output, most_helpers_)) {
    threads_.reserve(most_helpers_);
    let_helpers_work(fixed_helpers_);
}

void job_queue::recount_helpers(job_kind kind) {
    if (most_helpers_ == 0 || fixed_helpers_ > 0)
        return;
    std::unique_lock lock(shared_->mutex);
    const job_signs signs = shared_->signs(kind, processors_, most_helpers_);
    lock.unlock();
    let_helpers_work(rule_(signs));
}

void job_queue::let_helpers_work(std::size_t wanted) {
    wanted = std::min(wanted, most_helpers_);
    while (threads_.size() < wanted && !cannot_start_more_) {
        try {
            threads_.emplace_back([state = shared_] { state->help(); });
        } catch (const std::exception&) {
            // The system refuses it (system_error), or its start finds no
            // memory (bad_alloc): fewer helpers, or none.
            cannot_start_more_ = true;
        }
    }
    wanted = std::min(wanted, threads_.size());
    shared& s = *shared_;
    if (wanted == s.allowed)
        return;
    const std::lock_guard lock(s.mutex);
    if (wanted > s.allowed && s.asleep > 0)
        s.job_added.notify_all();
    s.allowed = wanted;
}

job_queue::~job_queue() {
    end_blocks();
    shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    s.stopping = true;
    s.job_added.notify_all();
    // Those idle are joined, as a thread still running while the process
    // ends may meet the C runtime's own end (Windows).
    s.awaited = {.is = job_id::what::any};
    const bool all_idle = s.job_finished.wait_for(lock, grace, [&] { return s.busy == 0; });
    lock.unlock();
    for (std::thread& helper : threads_) {
        if (all_idle)
            helper.join();
        else
            helper.detach();
    }
    if (!all_idle)
        kept_for_detached_helpers_ = new std::shared_ptr<shared>(shared_);
}

bool job_queue::full() const { return shared_->added - shared_->dropped == queue_size; }

bool job_queue::empty() const { return shared_->added == shared_->dropped; }

void job_queue::add(line_task task, const list_line& line) {
    shared& s = *shared_;
    // The slot is no helper's until it counts as added.
    s.line(s.added).set(task, line);
    std::unique_lock lock(s.mutex);
    s.progress_of(s.added) = {};
    ++s.added;
    s.unlock_and_wake_if_wanted(lock);
}

queued_line& job_queue::oldest() {
    const std::uint64_t number = shared_->dropped;
    queued_line& line = shared_->line(number);
    do_or_wait_for_line(number);
    recount_helpers(line.task() == line_task::look_up ? job_kind::look_up : job_kind::open);
    if (line.task() == line_task::open &&
        (line.page.state == page_state::not_opened_ahead || !page_resolver::reread_if_changed(line.page)))
        open_as_run(line);
    return line;
}

void job_queue::do_or_wait_for_line(std::uint64_t number) {
    shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    if (s.progress_of(number).done)
        return;
    if (s.taken == number) {
        // No helper has taken it: the run does it rather than wait.
        s.do_job(lock, s.line_job_for_run(), resolver_, [this](queued_line& own, const shared::job& job) {
            open_as_run(own);
            const bool plain = own.page.file && own.page.identity.is_regular;
            return job.sample && plain ? std::optional(where_start_is(own.page.file.get())) : std::nullopt;
        });
        return;
    }
    // The helpers at work do not keep up: one asleep gets on with the lines
    // after it meanwhile, where it may work at all.
    if (s.asleep > 0 && s.busy < s.allowed && s.taken < s.added)
        s.job_added.notify_one();
    s.run_waits_for(lock, {job_id::what::line, number}, [&] { return s.progress_of(number).done; });
}

void job_queue::open_as_run(queued_line& line) {
    resolver_.open(line.as_listed(), line.page, opening::any_file);
    if (line.page.state != page_state::out_of_descriptors || threads_.empty())
        return;
    // Those the helpers hold, or held for a moment while they opened a page,
    // are the run's again: they give back every file they hold, and open no
    // more.
    shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    s.no_more_files = true;
    // Those that a helper opens now are given back as it finishes. The run
    // takes only the oldest line: one after it taken and not done is a
    // helper's.
    s.run_waits_for(lock, {.is = job_id::what::any}, [&] {
        for (std::uint64_t number = s.dropped + 1; number < s.taken; ++number)
            if (!s.progress_of(number).done)
                return false;
        return true;
    });
    for (std::uint64_t number = s.dropped; number < s.taken; ++number) {
        shared::progress& line_progress = s.progress_of(number);
        if (line_progress.holds_file) {
            opened_page& held = s.line(number).page;
            held.clear();
            held.state = page_state::not_opened_ahead;
            line_progress.holds_file = false;
            --s.files_open;
        }
    }
    lock.unlock();
    resolver_.open(line.as_listed(), line.page, opening::any_file);
}

void job_queue::drop_oldest() {
    shared& s = *shared_;
    s.line(s.dropped).page.clear();
    const std::lock_guard lock(s.mutex);
    if (s.progress_of(s.dropped).holds_file)
        --s.files_open;
    ++s.dropped;
}

bool job_queue::read_blocks(std::FILE* page, std::uint64_t from, std::uint64_t end) {
    if (!may_read_blocks())
        return false;
    const read_handle handle = handle_for_reads_at(page);
    if (handle == no_read_handle)
        return false;
    end_blocks();
    std::shared_ptr<block_set> blocks;
    try {
        blocks = std::make_shared<block_set>(handle, from, end);
        for (block_set::block& b : blocks->ring)
            b.bytes = std::make_unique_for_overwrite<char[]>(block_size);
    } catch (const std::bad_alloc&) {
        if (!blocks)
            close_read_handle(handle);
        return false;
    }
    shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    s.blocks = std::move(blocks);
    if (s.asleep > 0)
        s.job_added.notify_all();
    lock.unlock();
    recount_helpers(job_kind::block);
    return true;
}

std::size_t job_queue::take_block_bytes(char* to, std::size_t wanted, bool& failed) {
    shared& s = *shared_;
    block_set& blocks = *s.blocks;
    std::size_t copied = 0;
    std::unique_lock lock(s.mutex);
    while (copied < wanted && !blocks.ended) {
        block_set::block& oldest = blocks.at(blocks.used);
        if (blocks.used == blocks.claimed) {
            // Not claimed yet: the run reads it itself rather than wait.
            if (!blocks.has_block_to_read())
                break;  // the page's end
            s.do_job(lock, s.block_job_for_run(), resolver_, [](queued_line&, const shared::job&) {
                return std::optional<page_start>();
            });
        } else if (!oldest.done) {
            s.run_waits_for(lock, {job_id::what::block, blocks.used}, [&] { return oldest.done; });
        }
        // The oldest block is the run's until it is used up.
        lock.unlock();
        const std::size_t part = std::min(wanted - copied, oldest.size - blocks.used_of_oldest);
        std::memcpy(to + copied, oldest.bytes.get() + blocks.used_of_oldest, part);
        lock.lock();
        copied += part;
        blocks.used_of_oldest += part;
        if (blocks.used_of_oldest < oldest.size)
            continue;
        // A block cut short ends the page: a failed read, or a file that has
        // become shorter meanwhile.
        failed = failed || oldest.failed;
        blocks.ended = oldest.size < blocks.wanted_of(blocks.used);
        blocks.used_of_oldest = 0;
        ++blocks.used;
        s.unlock_and_wake_if_wanted(lock);
        lock.lock();
    }
    lock.unlock();
    recount_helpers(job_kind::block);
    return copied;
}

void job_queue::end_blocks() {
    std::unique_lock lock(shared_->mutex);
    const std::shared_ptr<block_set> done = std::move(shared_->blocks);
    if (done)
        done->ended = true;
    lock.unlock();
    // Closed here where no job of it is under way; else by the last one.
}

void job_queue::wait_until_helpers_idle() {
    shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    s.job_added.notify_all();
    s.run_waits_for(lock, {.is = job_id::what::any}, [&] {
        const bool jobs_for_helpers =
            s.allowed > 0 && (s.taken < s.added || (s.blocks && s.blocks->has_block_to_read()));
        return s.busy == 0 && !jobs_for_helpers;
    });
}

std::size_t most_helpers_for_this_run() {
    if (!BODYWELD_READ_AHEAD)
        return 0;
    // A helper holds two descriptors for a moment while it opens a page
    // (the path and the file), and the queue a few large pages. The run's
    // own are the standard three, the list, the output, a page and its
    // block reads, and a spare.
    constexpr std::size_t run_files = 8;
    const std::size_t limit = open_file_limit();
    const std::size_t by_files = limit > run_files ? (limit - run_files) / 4 : 0;
    return std::min(job_queue::queue_size - job_queue::large_pages_held, by_files);
}
