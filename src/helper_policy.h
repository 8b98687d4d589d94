#pragma once

// How many helpers take jobs from the pool: decided by what the run measures
// as it goes, never by a count that was best on one machine. Where the
// hand-over of a job costs about what the job costs (warm local pages on many
// processors), a few helpers pay and more only take turns; where each job
// waits for the system (a cold disk, a share), many pay; on one processor,
// or where the run alone is as fast, none do. Where jobs take the processor,
// it tries no more helpers than the processors the run leaves (the run's
// own count, given by the pool): more could only take turns at them.
//
// The run reports each job it takes, with the time, and whether its jobs
// wait for the system (the pool's measure: see pool::slow_job). The policy
// counts the run's jobs a second over measuring windows, starting with no
// helper: a list over before its first window ends (a few pages) pays for
// no search. Then it tries counts upwards while the run waits for its jobs
// and the rate does not fall (one helper may be slower than none and two
// faster), then between the best and the nearest counts tried, and holds
// the best. After a hold it tries half and more than the count (the hold
// doubles each time neither pays), and searches again at once where the
// rate of the held count moves (the pages have changed: warm ones, then
// cold ones).
//
// What a helper costs decides which way a tie goes, where a window cannot
// tell two counts apart (within pay_margin). Where jobs take the processor,
// a helper more takes turns with the others: it is kept only where it
// raises the rate measurably, and fewer work where they do about as well;
// the climb doubles the count. Where jobs wait for the system, a helper
// more is only a thread asleep in it: it is kept unless it lowers the rate
// measurably, and fewer work only where they raise it measurably (a disk
// that serves few requests at once); the climb goes straight to the most,
// and where more were found the best, the search tries no fewer (the
// hold's tries of half find where fewer are better, and the search from
// there narrows between). A large page's blocks become jobs only once
// their reads were found slow: the most helpers read them from the first,
// the page being too short for a search from none.
//
// No threads, no system calls: the time is given, so that a test can drive
// the policy with a clock of its own.

#include <algorithm>
#include <chrono>
#include <cstddef>

class helper_policy {
public:
    using clock = std::chrono::steady_clock;

    // `most`: helpers there may be at most (by descriptors and the queue);
    // `most_on_the_processor`: how many it tries at most while jobs take the
    // processor, not the system. It starts with none.
    helper_policy(std::size_t most, std::size_t most_on_the_processor);
    // As many may take the processor as there may be at all.
    explicit helper_policy(std::size_t most) : helper_policy(most, most) {}
    // Always `count` helpers, whatever the run measures: for comparing the
    // policy with a count fixed by hand.
    static helper_policy fixed(std::size_t count);

    // What the jobs of late mostly wait for: the processor (pages in the
    // page cache) or the system (a cold disk, a share).
    enum class jobs_wait { on_the_processor, on_the_system };

    // The run calls this each time it takes a finished job (a line's page, a
    // look-up, a block of a large page) from the pool, with the time now,
    // whether it had to wait for it (or do it itself), and what its jobs
    // wait for. Returns how many helpers may take jobs from now on
    // (0 .. most).
    std::size_t job_taken(clock::time_point now, bool run_waited, jobs_wait jobs);
    // From now on, jobs that were measured to wait for the system, more of
    // them than a search takes (a large page's blocks on a share): what was
    // measured before counts no more, and the most helpers work at once.
    // Returns how many helpers may take jobs.
    std::size_t slow_jobs_begin();
    std::size_t helpers() const { return helpers_; }
    // The jobs from now on are of another kind (pages to open after the
    // look-ups of an existing output's list): what the old ones measured,
    // and how long their count was held, says nothing of them. It starts
    // again as a new run does, with no helper. A fixed count stays.
    void start_afresh();

    // A window ends once it has lasted this long and every worker (each
    // helper and the run) has taken this many jobs in it on average. The time
    // is far above the clock's resolution (a microsecond or better on every
    // system the tool runs on) and a thread's wake-up (tens of
    // microseconds), so neither moves a window's rate by more than a few
    // per cent; and short enough that a run of warm pages (some microseconds
    // each) has dozens of windows. The jobs bound what helpers that finish
    // together (a burst at a window's edge) move its rate: about one job in
    // sixteen. Both are properties of clocks, schedulers and counting, not
    // of a processor or a disk.
    static constexpr clock::duration shortest_window = std::chrono::milliseconds(2);
    static constexpr std::size_t jobs_a_worker = 16;
    // The same while searching: a quarter, so that where each job waits
    // long for the system (a share) the search is over within a few dozen
    // jobs, not hundreds.
    static constexpr std::size_t jobs_a_worker_searching = 4;

private:
    enum class phase { first_window, climbing, narrowing, holding, checking_below, checking_above, descending, fixed };

    // The window just measured, at its count of helpers: its rate, and
    // whether the run waited for enough of its jobs that more helpers could
    // help.
    void window_ended(double rate, bool run_waited_often);
    // Whether `count` helpers, measured at `rate`, are to be preferred over
    // the best count so far. Where jobs take the processor, more of them
    // must raise the rate measurably, fewer need only not lower it
    // measurably; where jobs wait for the system, the other way round.
    bool better_than_best(std::size_t count, double rate) const;
    bool on_the_system() const { return jobs_ == jobs_wait::on_the_system; }
    // The most helpers that the climb tries for the jobs of late.
    std::size_t most() const { return on_the_system() ? most_ : std::min(most_, most_on_the_processor_); }
    // Whether they lower the rate measurably.
    bool worse_than_best(double rate) const;
    void take_as_best(std::size_t count, double rate, bool run_waited_often);
    // Searches from the best: upwards (see next_up), downwards by halving.
    void climb();
    void descend();
    // Tries half and more than the best, the steps of a search: a helper
    // more or less may change the rate by less than a window can tell, where
    // many work.
    void check_below();
    void check_above();
    // Tries a count between the best and the nearest tried on either side,
    // or holds the best where none is left between. Where jobs wait for the
    // system and more helpers were the best, it tries none below them:
    // fewer would be kept only where measurably better, which the hold's
    // tries of half find.
    void narrow();
    void hold();
    // The next count upwards from `count`: twice it where helpers take turns
    // at the processor; the most where they wait for the system, as there
    // more cost nothing that a window could measure.
    std::size_t next_up(std::size_t count) const;

    std::size_t most_;
    std::size_t most_on_the_processor_;
    std::size_t helpers_ = 0;
    phase phase_ = phase::first_window;
    // What the jobs wait for, as the run last said.
    jobs_wait jobs_ = jobs_wait::on_the_processor;

    // Jobs still to come back before the next window opens, and the
    // current window.
    std::size_t settling_ = 0;
    bool window_open_ = false;
    clock::time_point window_start_{};
    std::size_t window_jobs_ = 0;
    std::size_t window_waits_ = 0;

    // The fewest helpers with the best rate measured, that rate (of late),
    // and whether the run waited often with them.
    std::size_t best_ = 0;
    double best_rate_ = 0;
    // The highest rate measured in the current search.
    double peak_rate_ = 0;
    bool waited_often_at_best_ = true;
    // Whether the best was found with fewer helpers than the best before.
    bool came_down_to_best_ = false;
    // The nearest counts below and above the best that were tried and not
    // found better; the best itself where none was.
    std::size_t low_ = 0;
    std::size_t high_ = 0;
    // The count tried before the current one, climbing.
    std::size_t last_tried_ = 0;
    // Tries, climbing, that lowered the rate measurably.
    std::size_t misses_ = 0;
    // Windows held at the best since the last search, how many to hold
    // before the next, and the best that search began from.
    std::size_t held_ = 0;
    // Windows in a row, holding, whose rate moved away from the held one.
    std::size_t moved_ = 0;
    std::size_t hold_length_ = 0;
    std::size_t searched_from_ = 0;
};
