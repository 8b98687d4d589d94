#include "pool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>

namespace {

using clock = std::chrono::steady_clock;

// The most helpers the policy tries for jobs that take the processor.
// (Jobs that wait for the system take none while they wait, and are not
// bound by it.) Helpers pay only on processors that the run leaves them:
// more take turns with each other and with the run, and cost the hand-over
// for nothing. And one alone does not pay: its opening of a page costs more
// than the run's own (it checks that the page is a plain file before it
// opens it), so where the run only waits for it, the run would have merged
// the page itself sooner. So one or two processors leave none. Look-ups are
// bound as pages are: a warm one costs less than its hand-over, and the
// policy finds that no helper pays; one just after the page cache was
// dropped costs the system several times that, and helpers do pay.
std::size_t helpers_beside_the_run() {
    const std::size_t processors = usable_processors();
    return processors > 2 ? processors - 1 : 0;
}

}  // namespace

const std::size_t fixed_helpers_of_build = BODYWELD_FIXED_HELPERS;

// The blocks of one large page: a ring of buffers, each read by one job at
// its own place in the file. Kept alive by every job of it under way, so that
// its buffers and its handle outlast a run that is done with the page.
struct pool::block_set {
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
    bool job_waits() const { return !ended && taken - used < block_count && offset_of(taken) < end; }
    // The next block, asked for: its number. Under the lock.
    std::uint64_t take() {
        at(taken).failed = false;
        at(taken).done = false;
        return taken++;
    }
    // The job itself, outside the lock: the block is its taker's.
    void read(std::uint64_t number) {
        block& b = at(number);
        b.size = read_at(handle, b.bytes.get(), wanted_of(number), offset_of(number), b.failed);
    }

    const read_handle handle;
    std::array<block, block_count> ring;
    // Blocks by number since the start: taken by a helper or the run, and
    // used up by the run. Changed under the lock only.
    std::uint64_t taken = 0;
    std::uint64_t used = 0;
    const std::uint64_t from;
    const std::uint64_t end;
    // What the run has copied of the oldest block.
    std::size_t used_of_oldest = 0;
    // The run is done with the page, or a block was cut short: no more jobs.
    bool ended = false;
};

struct pool::shared {
    shared(const file_identity& output, std::size_t most_helpers)
        : output(output), most_files_open(most_helpers + pool::large_pages_held) {}

    // A woken helper takes jobs until none is left; it is woken only where
    // this many more wait than the helpers at work will take, so that a
    // wake-up (two system calls and a switch) is shared by a few pages.
    // Counted in jobs against their own system calls, not in time.
    static constexpr std::size_t jobs_for_a_wake_up = 4;

    // Where a line stands. Changed under the lock only.
    struct progress {
        bool done = false;
        bool holds_file = false;  // it counts among the files helpers hold
    };
    // A job as a helper (or the run) takes it: a line's, or a block's.
    struct job {
        std::uint64_t number = 0;
        bool may_open = false;
        std::shared_ptr<block_set> blocks;  // a block's job; else a line's
    };

    queued_line& line(std::uint64_t number) { return lines[number % queue_size]; }
    progress& progress_of(std::uint64_t number) { return progress_by_slot[number % queue_size]; }

    // A helper's share of the work: jobs as they come, until told to stop.
    void help();
    // The next job for a helper, where there is one and it may work: the
    // blocks of the page being merged first, as the run waits for them
    // sooner than for the lines after it. Under the lock.
    bool take_job(job& next);
    // Does the taken job outside `lock`, by a helper or the run alike (a
    // block's read, a look-up through `resolver`, an opening by `open`), and
    // marks it done with how long it took: returns where its result is kept,
    // as the run names what it waits for.
    template <typename opening_work>
    const void* do_job(std::unique_lock<std::mutex>& lock, const job& next, page_resolver& resolver,
                       opening_work open);
    // What the jobs of late wait for, by how long they take (see
    // slow_job). Under the lock.
    helper_policy::jobs_wait jobs_wait() const {
        return job_time >= slow_job ? helper_policy::jobs_wait::on_the_system
                                    : helper_policy::jobs_wait::on_the_processor;
    }
    // Lets go of `lock`, and then wakes a helper asleep where jobs wait that
    // no helper at work will take soon: after, so that it does not wake only
    // to wait for the lock.
    void unlock_and_wake_if_wanted(std::unique_lock<std::mutex>& lock);
    // The run waits under `lock` until `finished`, for the job whose result
    // is kept at `result` (any_job: for whichever ends).
    // A job that takes the processor, not the system, is over within about
    // what such jobs take of late: for that long the run looks again rather
    // than sleep, as a sleep and the wake-up cost it more than a quick page
    // (two system calls and a switch). A job that waits for the system is
    // waited for asleep at once, so that no processor is spent on it.
    template <typename predicate>
    void run_waits_for(std::unique_lock<std::mutex>& lock, const void* result, predicate finished) {
        if (jobs_wait() == helper_policy::jobs_wait::on_the_processor) {
            const auto until = clock::now() + job_time;
            while (!finished() && clock::now() < until) {
                const std::uint64_t seen = jobs_finished.load(std::memory_order_relaxed);
                lock.unlock();
                while (jobs_finished.load(std::memory_order_relaxed) == seen && clock::now() < until)
                    std::this_thread::yield();
                lock.lock();
            }
        }
        awaited = result;
        job_finished.wait(lock, finished);
        awaited = nullptr;
    }
    static constexpr char any_job_ = 0;
    static constexpr const void* any_job = &any_job_;

    const file_identity output;
    // Pages that helpers may hold open at once: one for each helper while it
    // opens and reads, and a few large ones. Where none more may be opened,
    // the line is left to the run; so a run takes no more descriptors than
    // its limit of open files allows for help (see most_helpers_for_this_run).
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
    // Helpers open no more files: the run needs the descriptors.
    bool no_more_files = false;
    bool stopping = false;
    // The result the run waits for, if it waits: a helper that finishes
    // that job (or any, where it is any_job) tells it.
    const void* awaited = nullptr;
    // Jobs finished by helpers since the start, for a run that looks again
    // before it sleeps. Changed under the lock, read without it.
    std::atomic<std::uint64_t> jobs_finished{0};
    std::mutex mutex;
    std::condition_variable job_added;
    std::condition_variable job_finished;
};

bool pool::shared::take_job(job& next) {
    if (stopping || busy >= allowed)
        return false;
    if (blocks && blocks->job_waits()) {
        next.blocks = blocks;
        next.number = blocks->take();
        return true;
    }
    if (taken == added)
        return false;
    next.number = taken++;
    // A look-up opens its page only to begin reading it for the merge after
    // it, and only where the jobs take the processor (a local disk): on a
    // share, each call is a round trip more, and the merge asks the share
    // for the page again in any case.
    const bool opens = line(next.number).task() == line_task::open ||
                       jobs_wait() == helper_policy::jobs_wait::on_the_processor;
    next.may_open = opens && !no_more_files && files_open < most_files_open;
    progress_of(next.number).holds_file = next.may_open;
    files_open += next.may_open;
    return true;
}

template <typename opening_work>
const void* pool::shared::do_job(std::unique_lock<std::mutex>& lock, const job& next, page_resolver& resolver,
                                 opening_work open) {
    lock.unlock();
    const auto began = clock::now();
    if (next.blocks)
        next.blocks->read(next.number);
    else if (line(next.number).task() == line_task::look_up)
        line(next.number).look_up(resolver, next.may_open);
    else
        open(line(next.number));
    const auto took = clock::now() - began;
    lock.lock();
    job_time = (7 * job_time + took) / 8;
    if (next.blocks) {
        block_set::block& done = next.blocks->at(next.number);
        done.done = true;
        return &done;
    }
    queued_line& done = line(next.number);
    progress& line_progress = progress_of(next.number);
    done.page.slow_to_open = took >= slow_job;
    line_progress.done = true;
    // A page read whole is closed already, and one not opened holds nothing.
    if (line_progress.holds_file && !done.page.file) {
        line_progress.holds_file = false;
        --files_open;
    }
    return &line_progress;
}

void pool::shared::unlock_and_wake_if_wanted(std::unique_lock<std::mutex>& lock) {
    const std::size_t lines_waiting = static_cast<std::size_t>(added - taken);
    // Blocks are read ahead only where reads wait for the system.
    const bool blocks_wait = blocks && blocks->job_waits();
    const bool wake = asleep > 0 && busy < allowed &&
                      (blocks_wait || jobs_wait() == helper_policy::jobs_wait::on_the_system ||
                       lines_waiting >= busy + jobs_for_a_wake_up);
    lock.unlock();
    if (wake)
        job_added.notify_one();
}

void pool::shared::help() {
    std::unique_ptr<page_resolver> resolver;
    try {
        resolver = std::make_unique<page_resolver>(output);
    } catch (const std::bad_alloc&) {
        return;  // one helper fewer
    }
    std::unique_lock lock(mutex);
    job next;
    for (;;) {
        while (!take_job(next)) {
            if (stopping)
                return;
            ++asleep;
            job_added.wait(lock);
            --asleep;
        }
        ++busy;
        const void* const result =
            do_job(lock, next, *resolver, [&](queued_line& line) { line.open_ahead(*resolver, next.may_open); });
        jobs_finished.fetch_add(1, std::memory_order_relaxed);
        const bool run_waits_for_it = awaited == any_job || awaited == result;
        next.blocks.reset();
        --busy;
        if (run_waits_for_it) {
            lock.unlock();
            job_finished.notify_one();
            lock.lock();
        }
    }
}

pool::pool(page_resolver& resolver, const file_identity& output, std::size_t most, std::size_t fixed)
    : resolver_(resolver),
      most_helpers_(most),
      shared_(std::make_shared<shared>(output, most_helpers_)),
      policy_(fixed > 0 ? helper_policy::fixed(std::min(fixed, most)) : helper_policy(most, helpers_beside_the_run())) {
    threads_.reserve(most_helpers_);
    let_helpers_work(policy_.helpers());
}

void pool::job_taken(std::unique_lock<std::mutex>& lock, bool run_waited) {
    const helper_policy::jobs_wait jobs = shared_->jobs_wait();
    lock.unlock();
    if (most_helpers_ > 0)
        let_helpers_work(policy_.job_taken(clock::now(), run_waited, jobs));
}

void pool::let_helpers_work(std::size_t wanted) {
    wanted = std::min(wanted, most_helpers_);
    while (threads_.size() < wanted && !cannot_start_more_) {
        try {
            threads_.emplace_back([state = shared_] { state->help(); });
        } catch (const std::exception&) {
            // The system refuses it (system_error), or its start finds no
            // memory (bad_alloc): fewer helpers, or none; the run does the
            // rest itself.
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

pool::~pool() {
    end_blocks();
    shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    s.stopping = true;
    s.job_added.notify_all();
    // Those idle are joined, as a thread still running while the process
    // ends may meet the C runtime's own end (Windows).
    s.awaited = shared::any_job;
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

bool pool::full() const { return shared_->added - shared_->dropped == queue_size; }

bool pool::empty() const { return shared_->added == shared_->dropped; }

void pool::add(line_task task, const list_line& line) {
    shared& s = *shared_;
    // The slot is no helper's until it counts as added.
    s.line(s.added).set(task, line);
    std::unique_lock lock(s.mutex);
    s.progress_of(s.added) = {};
    ++s.added;
    s.unlock_and_wake_if_wanted(lock);
}

queued_line& pool::oldest() {
    shared& s = *shared_;
    const std::uint64_t number = s.dropped;
    queued_line& line = s.line(number);
    if (line.task() != last_task_) {
        last_task_ = line.task();
        policy_.start_afresh();
    }
    std::unique_lock lock(s.mutex);
    const bool run_waited = !s.progress_of(number).done;
    if (run_waited && s.taken == number) {
        // No helper has taken it: the run does it rather than wait.
        s.do_job(lock, {.number = s.taken++, .blocks = nullptr}, resolver_,
                 [this](queued_line& own) { open_as_run(own); });
    } else if (run_waited) {
        // The helpers at work do not keep up: one asleep gets on with the
        // lines after it meanwhile, where it may work at all. (Those beyond
        // the count the policy allows sleep on: a wake-up for one of them
        // costs the run two system calls and a switch, for no job.)
        if (s.asleep > 0 && s.busy < s.allowed && s.taken < s.added)
            s.job_added.notify_one();
        s.run_waits_for(lock, &s.progress_of(number), [&] { return s.progress_of(number).done; });
    }
    job_taken(lock, run_waited);
    if (line.task() == line_task::open &&
        (line.page.state == page_state::not_opened_ahead || !page_resolver::reread_if_changed(line.page)))
        open_as_run(line);
    return line;
}

void pool::open_as_run(queued_line& line) {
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
    s.run_waits_for(lock, shared::any_job, [&] {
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

void pool::drop_oldest() {
    shared& s = *shared_;
    s.line(s.dropped).page.clear();
    const std::lock_guard lock(s.mutex);
    if (s.progress_of(s.dropped).holds_file)
        --s.files_open;
    ++s.dropped;
}

bool pool::read_blocks(std::FILE* page, std::uint64_t from, std::uint64_t end) {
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
    let_helpers_work(policy_.slow_jobs_begin());
    return true;
}

std::size_t pool::take_block_bytes(char* to, std::size_t wanted, bool& failed) {
    shared& s = *shared_;
    block_set& blocks = *s.blocks;
    std::size_t copied = 0;
    bool run_waited = false;
    std::unique_lock lock(s.mutex);
    while (copied < wanted && !blocks.ended) {
        block_set::block& oldest = blocks.at(blocks.used);
        if (blocks.used == blocks.taken) {
            // Not asked for yet: the run reads it itself rather than wait.
            if (!blocks.job_waits())
                break;  // the page's end
            s.do_job(lock, {.number = blocks.take(), .blocks = s.blocks}, resolver_, [](queued_line&) {});
            run_waited = true;
        } else if (!oldest.done) {
            run_waited = true;
            s.run_waits_for(lock, &oldest, [&] { return oldest.done; });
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
    job_taken(lock, run_waited);
    return copied;
}

void pool::end_blocks() {
    std::unique_lock lock(shared_->mutex);
    const std::shared_ptr<block_set> done = std::move(shared_->blocks);
    if (done)
        done->ended = true;
    lock.unlock();
    // Closed here where no job of it is under way; else by the last one.
}

void pool::wait_until_helpers_idle() {
    shared& s = *shared_;
    std::unique_lock lock(s.mutex);
    s.job_added.notify_all();
    s.run_waits_for(lock, shared::any_job, [&] {
        const bool jobs_for_helpers = s.allowed > 0 && (s.taken < s.added || (s.blocks && s.blocks->job_waits()));
        return s.busy == 0 && !jobs_for_helpers;
    });
}

std::size_t most_helpers_for_this_run() {
    if (!BODYWELD_READ_AHEAD)
        return 0;
    // A helper holds two descriptors for a moment while it opens a page
    // (the path and the file), and the queue a few large pages: a limit of
    // open files that leaves too few for the run's own allows fewer
    // helpers. (Where the run's own open finds none free, they give theirs
    // back.) The run's own are the standard three, the list, the output, a
    // page and its block reads, and a spare.
    constexpr std::size_t run_files = 8;
    const std::size_t limit = open_file_limit();
    const std::size_t by_files = limit > run_files ? (limit - run_files) / 4 : 0;
    return std::min(pool::queue_size - pool::large_pages_held, by_files);
}
