// How many helpers the policy keeps, on a clock of the test's own: a run is
// simulated by how fast it takes its jobs with each count of helpers, so
// that nothing here depends on the machine or on timing.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "helper_policy.h"

namespace {

using clock = helper_policy::clock;

// What a kind of page does with a count of helpers: the run's jobs a second,
// and the count from which its jobs are ready when it takes them (helpers
// ahead of the run), all but one in 32.
struct pages {
    std::function<double(std::size_t)> rate;
    std::size_t ready_from = std::numeric_limits<std::size_t>::max();
    // The jobs of all helpers and the run finish together, as on a share
    // where each waits the same time for the system: the run waits for the
    // first of them, and finds the others ready.
    bool in_bursts = false;
    // Each job waits long for the system, so it goes at the count in force
    // when it began: as many jobs earlier as are under way.
    bool lags = false;
    // Now and then, for less than a window's worth of jobs, other programs
    // take the processors and every job takes three times as long.
    bool hiccups = false;
    // What the pool finds its jobs wait for (see pool::slow_job).
    helper_policy::jobs_wait jobs = helper_policy::jobs_wait::on_the_processor;
    // The blocks of a large page whose reads were found slow: the pool says
    // so as they begin (slow_jobs_begin).
    bool begin_as_slow_jobs = false;
};

constexpr auto on_the_system = helper_policy::jobs_wait::on_the_system;

// 10,000 warm pages of 4 KB on 15 processors, as measured with counts of
// helpers fixed by hand (ms for the list, by count): the hand-over costs
// about what a page does, one helper only takes turns with the run, three
// are best, and more take turns at the queue.
const pages warm_measured{[](std::size_t helpers) {
    constexpr double ms[] = {120, 185, 108, 88, 103, 135, 160, 185, 210};
    const double list_ms = helpers < std::size(ms) ? ms[helpers] : 210 + 25.0 * (helpers - 8);
    return 10'000 / (list_ms / 1000);
}};

// Every count as fast as none: one helper more is never worth it.
const pages flat{[](std::size_t) { return 80'000.0; }};

// One processor: helpers take turns with the run.
const pages one_processor{[](std::size_t helpers) { return 80'000.0 / (1 + 0.5 * helpers); }};

// A share: each job waits 2 ms for the system and costs the run 20 us of its
// own, so each helper adds as much as the run does alone, up to the run's own
// speed.
const pages share{.rate = [](std::size_t helpers) { return std::min((helpers + 1) / 0.002, 1 / 20e-6); },
                  .in_bursts = true,
                  .jobs = on_the_system};

// A share whose helpers add less as there are more (the server takes turns
// with them): each step down from twelve loses less than a window can
// tell, but three steps lose more than that.
const pages share_that_pays_less{.rate = [](std::size_t helpers) { return 500 * std::sqrt(helpers + 1.0); },
                                 .in_bursts = true,
                                 .jobs = on_the_system};

const pages lagging_share{.rate = share.rate, .in_bursts = true, .lags = true, .jobs = on_the_system};

// A share where each helper adds 8 % to the rate: less than a window can
// tell from noise, but twelve add two and a half times it.
const pages share_of_small_steps{.rate = [](std::size_t helpers) { return 300 * std::pow(1.08, helpers); },
                                 .in_bursts = true,
                                 .jobs = on_the_system};

// A share that answers six requests at once: beyond six, each helper adds
// 1.5 %, twelve less than a window can tell from six.
const pages share_serving_six{.rate =
                                  [](std::size_t helpers) {
                                      return 500.0 * (std::min<std::size_t>(helpers, 6) + 1) *
                                             std::pow(1.015, helpers > 6 ? helpers - 6 : 0);
                                  },
                              .in_bursts = true,
                              .jobs = on_the_system};

// A disk that serves two requests at once, its jobs slow: more keep it
// seeking between them, and eight are measurably slower than two.
const pages disk_best_with_two{.rate =
                                   [](std::size_t helpers) {
                                       if (helpers <= 2)
                                           return 1'000.0 * (helpers + 1);
                                       return 3'000 / (1 + 0.25 * (helpers - 2));
                                   },
                               .jobs = on_the_system};

// The 65 blocks of a page of 50 MB on a share, 2 ms each, eight read at once
// at most (pool::block_count).
const pages blocks_on_a_share{.rate = [](std::size_t helpers) { return 500.0 * std::min<std::size_t>(helpers + 1, 8); },
                              .in_bursts = true,
                              .jobs = on_the_system,
                              .begin_as_slow_jobs = true};

// Two helpers keep the run busy; a third already costs more than it brings.
const pages sharp_peak_at_two{[](std::size_t helpers) {
    constexpr double rates[] = {50'000, 65'000, 85'000, 68'000, 60'000};
    return helpers < std::size(rates) ? rates[helpers] : std::max(60'000 - 3'000.0 * (helpers - 4), 10'000.0);
}};

// A cold disk that serves four requests at once: from four helpers on, the
// run finds its jobs ready.
const pages four_at_once{[](std::size_t helpers) { return 1'000.0 * (std::min<std::size_t>(helpers, 4) + 1); }, 4};
// The same disk, slower (larger pages).
const pages four_at_once_slower{[](std::size_t helpers) { return 400.0 * (std::min<std::size_t>(helpers, 4) + 1); },
                                4};

// A disk that serves six requests at once, and the run still waits.
const pages six_at_once{[](std::size_t helpers) { return 1'000.0 * (std::min<std::size_t>(helpers, 6) + 1); }};
// The same where its jobs wait long for it: a helper more costs nothing.
const pages six_at_once_slow{.rate = six_at_once.rate, .jobs = on_the_system};

// A list whose pages turn from one kind to another as it goes: the share of
// `to` among them rises evenly over `jobs`.
pages turning(const pages& from, const pages& to, std::size_t jobs, const std::size_t& taken) {
    return {[=, &taken](std::size_t helpers) {
        const double share_of_to = std::min(1.0, static_cast<double>(taken) / jobs);
        return 1 / ((1 - share_of_to) / from.rate(helpers) + share_of_to / to.rate(helpers));
    }};
}

// Warm pages where the run alone is as fast as before, but three helpers
// pay: processors that other programs kept busy are free again.
const pages processors_freed{[](std::size_t helpers) { return 80'000.0 * std::min(1 + 0.4 * helpers, 2.2); }};

// The best rate any count up to `most` gets from the pages.
double best_rate(const pages& kind, std::size_t most) {
    double best = 0;
    for (std::size_t helpers = 0; helpers <= most; ++helpers)
        best = std::max(best, kind.rate(helpers));
    return best;
}

// A run that takes jobs at the rate its pages allow with the helpers in
// force, on a simulated clock. `noise` scales the time of each job by a
// factor drawn afresh every 16 jobs (the shortest window there can be), up to
// plus or minus `noise`.
class simulated_run {
public:
    explicit simulated_run(helper_policy& policy, double noise = 0, unsigned seed = 1)
        : policy_(policy), noise_(noise), random_(seed), helpers_(policy.helpers()) {}

    void take(std::size_t jobs, const pages& kind) {
        if (kind.begin_as_slow_jobs)
            helpers_ = policy_.slow_jobs_begin();
        std::uniform_real_distribution<double> spread(-noise_, noise_);
        for (std::size_t i = 0; i < jobs; ++i) {
            if (counts_.size() % 16 == 0)
                factor_ = 1 + spread(random_);
            const std::size_t under_way = helpers_ + 1;
            const std::size_t began_with =
                kind.lags && counts_.size() >= under_way ? counts_[counts_.size() - under_way] : helpers_;
            double seconds = factor_ / kind.rate(began_with);
            if (kind.hiccups && counts_.size() % 4096 < 48)
                seconds *= 3;
            if (kind.in_bursts) {
                // The first job of a burst takes the time of all in it.
                const std::size_t burst = helpers_ + 1;
                seconds = in_burst_ % burst == 0 ? seconds * burst : 0;
                ++in_burst_;
            }
            now_ += std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
            counts_.push_back(helpers_);
            seconds_.push_back(seconds);
            // Helpers ahead of the run still keep it waiting now and then
            // (a page slower than the others).
            const bool waited = helpers_ < kind.ready_from || counts_.size() % 32 == 0;
            helpers_ = policy_.job_taken(now_, waited, kind.jobs);
        }
    }

    std::size_t jobs() const { return counts_.size(); }

    // Of the jobs from `first` on: their rate, the share taken with a count
    // of helpers from `low` to `high`, the most helpers there were, and the
    // first job with such a count.
    double rate_from(std::size_t first) const {
        double total = 0;
        for (std::size_t i = first; i < jobs(); ++i)
            total += seconds_[i];
        return (jobs() - first) / total;
    }
    double share_within(std::size_t first, std::size_t low, std::size_t high) const {
        const auto within = std::count_if(counts_.begin() + first, counts_.end(),
                                          [&](std::size_t count) { return count >= low && count <= high; });
        return static_cast<double>(within) / (jobs() - first);
    }
    std::size_t most_from(std::size_t first) const { return *std::max_element(counts_.begin() + first, counts_.end()); }
    std::size_t first_within(std::size_t first, std::size_t low, std::size_t high) const {
        for (std::size_t i = first; i < jobs(); ++i)
            if (counts_[i] >= low && counts_[i] <= high)
                return i;
        return jobs();
    }

private:
    helper_policy& policy_;
    double noise_;
    std::mt19937 random_;
    std::size_t helpers_;
    std::size_t in_burst_ = 0;
    double factor_ = 1;
    clock::time_point now_{};
    std::vector<std::size_t> counts_;
    std::vector<double> seconds_;
};

struct settling_case {
    std::string name;
    pages kind;
    std::size_t most;
    // The counts it may settle at.
    std::size_t low;
    std::size_t high;
};

TEST(HelperPolicy, SettlesAtACountThatPaysAndGetsNearlyTheBestRate) {
    const settling_case cases[] = {
        {"none pay", flat, 12, 0, 0},
        {"one processor", one_processor, 12, 0, 0},
        {"warm pages, many processors", warm_measured, 12, 3, 3},
        // The twelfth helper adds a twelfth to the rate: below what a window
        // can tell from noise, so it may be taken back.
        {"a share", share, 12, 11, 12},
        {"a share, no helper allowed", share, 0, 0, 0},
        {"a share, one helper allowed", share, 1, 1, 1},
        {"a share, as many as the queue", share, 16, 15, 16},
        {"a share whose helpers pay less and less", share_that_pays_less, 12, 10, 12},
        {"a share whose jobs go at the count they began with", lagging_share, 12, 11, 12},
        {"a disk that serves six at once", six_at_once, 12, 6, 6},
        // Where jobs wait for the system, ties go to more helpers.
        {"a share where each helper adds little", share_of_small_steps, 12, 12, 12},
        {"a disk that serves six at once, its jobs slow", six_at_once_slow, 12, 6, 12},
        {"a share that answers six at once", share_serving_six, 12, 11, 12},
        {"a disk best with two, its jobs slow", disk_best_with_two, 8, 2, 2},
    };
    for (const settling_case& c : cases) {
        for (const double noise : {0.0, 0.05}) {
            for (const unsigned seed : {1u, 2u, 3u}) {
                SCOPED_TRACE(c.name + ", noise " + std::to_string(noise) + ", seed " + std::to_string(seed));
                helper_policy policy(c.most);
                simulated_run run(policy, noise, seed);
                run.take(10'000, c.kind);
                // The second half: settled, held mostly at one count, and near
                // the best rate, tries of other counts included.
                const std::size_t half = run.jobs() / 2;
                EXPECT_GE(run.share_within(half, c.low, c.high), 0.8);
                EXPECT_GE(run.rate_from(half), 0.9 * best_rate(c.kind, c.most));
                EXPECT_LE(run.most_from(0), c.most);
                // The whole list, the first search included.
                EXPECT_GE(run.rate_from(0), 0.8 * best_rate(c.kind, c.most));
            }
        }
    }
}

TEST(HelperPolicy, TriesNoMoreHelpersThanTheProcessorsLeaveWhereJobsTakeTheProcessor) {
    struct bounded_case {
        std::string name;
        pages kind;
        std::size_t most_on_the_processor;
        // The most helpers it may try, and the counts it settles at.
        std::size_t most_tried;
        std::size_t low;
        std::size_t high;
    };
    const bounded_case cases[] = {
        {"one processor", one_processor, 0, 0, 0, 0},
        {"warm pages, one processor", warm_measured, 0, 0, 0, 0},
        {"warm pages, three processors", warm_measured, 2, 2, 2, 2},
        // A share's helpers wait for it, not for the processor.
        {"a share, one processor", share, 0, 12, 11, 12},
    };
    for (const bounded_case& c : cases) {
        SCOPED_TRACE(c.name);
        helper_policy policy(12, c.most_on_the_processor);
        simulated_run run(policy, 0.05);
        run.take(20'000, c.kind);
        EXPECT_LE(run.most_from(0), c.most_tried);
        EXPECT_GE(run.share_within(10'000, c.low, c.high), 0.8);
    }
    // Pages that turn to a share find its helpers all the same.
    helper_policy policy(12, 2);
    simulated_run run(policy, 0.05);
    run.take(20'000, warm_measured);
    EXPECT_LE(run.most_from(0), 2u);
    run.take(10'000, share);
    EXPECT_GE(run.share_within(22'000, 11, 12), 0.8);
}

TEST(HelperPolicy, ReachesTheMostOnAShareWithinAFewHundredJobs) {
    helper_policy policy(12);
    simulated_run run(policy);
    run.take(2'000, share);
    // Windows of 16 jobs a worker at 0, 1, 2, 4 and 8 helpers, then 12 (the
    // first job only opens the first window).
    EXPECT_LE(run.first_within(0, 12, 12), 1 + 16u * (1 + 2 + 3 + 5 + 9));
}

TEST(HelperPolicy, TakesTheMostOnASlowShareAfterTheFirstWindowAndKeepsIt) {
    for (const pages& kind : {share, share_of_small_steps}) {
        helper_policy policy(12);
        simulated_run run(policy, 0.05);
        run.take(2'000, kind);
        // One job opens the first window, four end it.
        EXPECT_EQ(run.first_within(0, 12, 12), 5u);
        // No search below it: only the hold's one try of half.
        EXPECT_GE(run.share_within(0, 12, 12), 0.95);
    }
}

TEST(HelperPolicy, ReadsALargePagesSlowBlocksWithTheMostFromTheFirst) {
    const std::vector<std::pair<std::string, std::vector<std::pair<pages, std::size_t>>>> cases = {
        {"first in the list", {}},
        {"after warm pages", {{warm_measured, 20'000}}},
        {"after pages on a share", {{share, 2'000}}},
        {"after pages where none pay", {{flat, 20'000}}},
    };
    for (const auto& [name, before] : cases) {
        SCOPED_TRACE(name);
        helper_policy policy(12);
        simulated_run run(policy);
        for (const auto& [kind, jobs] : before)
            run.take(jobs, kind);
        run.take(1, share);  // the large page's opening
        const std::size_t first_block = run.jobs();
        run.take(65, blocks_on_a_share);
        EXPECT_EQ(run.first_within(first_block, 8, 12), first_block);
        EXPECT_GE(run.rate_from(first_block), 0.9 * best_rate(blocks_on_a_share, 12));
    }
}

TEST(HelperPolicy, AddsNoneWhereTheRunFindsItsJobsReady) {
    helper_policy policy(12);
    simulated_run run(policy, 0.05);
    run.take(10'000, four_at_once);
    EXPECT_EQ(run.most_from(0), 4u);
    EXPECT_GE(run.share_within(run.jobs() / 2, 4, 4), 0.8);
    // The disk slows down: searched again, but still no more than four.
    const std::size_t slowed = run.jobs();
    run.take(5'000, four_at_once_slower);
    EXPECT_EQ(run.most_from(slowed), 4u);
}

TEST(HelperPolicy, AMomentsHiccupOfTheProcessorsStartsNoSearch) {
    pages hiccuping = warm_measured;
    hiccuping.hiccups = true;
    helper_policy policy(12);
    simulated_run run(policy);
    run.take(40'000, hiccuping);
    // Searched once at the start, then held at three: hardly a window
    // elsewhere.
    EXPECT_GE(run.share_within(5'000, 3, 3), 0.95);
}

TEST(HelperPolicy, AShortListStartsNoHelper) {
    struct short_list {
        std::string name;
        pages kind;
        std::size_t jobs;
    };
    const short_list cases[] = {
        // Slow jobs, but too few to measure a rate by.
        {"three pages on a share", {.rate = [](std::size_t) { return 200.0; }, .jobs = on_the_system}, 3},
        // Many jobs, over too quickly to measure a rate by.
        {"a hundred warm pages", flat, 100},
    };
    for (const short_list& c : cases) {
        SCOPED_TRACE(c.name);
        helper_policy policy(12);
        simulated_run run(policy);
        run.take(c.jobs, c.kind);
        EXPECT_EQ(run.most_from(0), 0u);
        EXPECT_EQ(policy.helpers(), 0u);
    }
}

struct change_case {
    std::string name;
    // The pages, each kind for so many jobs, one after the other; the run
    // is judged on the last.
    std::vector<std::pair<pages, std::size_t>> kinds;
    std::size_t low;
    std::size_t high;
    // Jobs after the change by which it has the new count.
    std::size_t within = 2'000;
};

TEST(HelperPolicy, FollowsPagesThatChangeMidway) {
    const change_case cases[] = {
        {"warm pages, then a share", {{warm_measured, 20'000}, {share, 10'000}}, 11, 12},
        {"a share, then warm pages", {{share, 20'000}, {warm_measured, 10'000}}, 3, 3},
        {"a share, then pages best with two", {{share, 20'000}, {sharp_peak_at_two, 10'000}}, 2, 2},
        {"pages where none pay, then a share", {{one_processor, 20'000}, {share, 10'000}}, 11, 12},
        {"a share, then none pay, then a share", {{share, 20'000}, {flat, 20'000}, {share, 10'000}}, 11, 12},
        {"a share, none pay, then processors are freed",
         {{share, 20'000}, {flat, 20'000}, {processors_freed, 30'000}}, 3, 3,
         // The held count's rate stays as it was: the next try of twice the
         // helpers finds it, after at most 64 windows of 2 ms at 80,000 jobs
         // a second.
         64 * 160 + 2'000},
        {"warm pages, a share, then pages best with two",
         {{warm_measured, 20'000}, {share, 20'000}, {sharp_peak_at_two, 10'000}}, 2, 2},
        {"warm pages, a large page on a share, then warm pages",
         {{warm_measured, 20'000}, {blocks_on_a_share, 65}, {warm_measured, 10'000}}, 3, 3},
        {"a share, then a slow disk best with two", {{share, 20'000}, {disk_best_with_two, 10'000}}, 2, 2,
         // Held at the most until its first try of half.
         4'000},
    };
    constexpr std::size_t most = 12;
    for (const change_case& c : cases) {
        for (const double noise : {0.0, 0.05}) {
            SCOPED_TRACE(c.name + ", noise " + std::to_string(noise));
            helper_policy policy(most);
            simulated_run run(policy, noise);
            for (const auto& [kind, jobs] : c.kinds)
                run.take(jobs, kind);
            const pages& last = c.kinds.back().first;
            const std::size_t change = run.jobs() - c.kinds.back().second;
            EXPECT_LE(run.first_within(change, c.low, c.high), change + c.within);
            const std::size_t settled = change + c.within;
            EXPECT_GE(run.share_within(settled, c.low, c.high), 0.8);
            EXPECT_GE(run.rate_from(settled), 0.9 * best_rate(last, most));
        }
    }
}

TEST(HelperPolicy, FollowsPagesThatChangeLittleByLittle) {
    struct turning_case {
        std::string name;
        const pages& from;
        const pages& to;
        std::size_t low;
        std::size_t high;
    };
    const turning_case cases[] = {
        {"warm pages turning into a share", warm_measured, share, 11, 12},
        {"a share turning into warm pages", share, warm_measured, 3, 3},
    };
    constexpr std::size_t most = 12;
    for (const turning_case& c : cases) {
        SCOPED_TRACE(c.name);
        helper_policy policy(most);
        simulated_run run(policy);
        // Too slowly for any window to see the change.
        std::size_t taken = 0;
        for (; taken < 40'000; ++taken)
            run.take(1, turning(c.from, c.to, 40'000, taken));
        run.take(10'000, c.to);
        const std::size_t turned = run.jobs() - 10'000;
        EXPECT_GE(run.share_within(turned, c.low, c.high), 0.8);
        EXPECT_GE(run.rate_from(turned), 0.9 * best_rate(c.to, most));
    }
}

// An existing output's look-ups, which no helper pays for, then its pages,
// for which three do, as fast as the look-ups with none: the held rate does
// not move, so only a search afresh finds the helpers before the pages'
// first ten thousand are over.
TEST(HelperPolicy, StartedAfreshSearchesAtOnceForTheNewKindOfJob) {
    constexpr std::size_t most = 12;
    helper_policy policy(most);
    simulated_run run(policy);
    run.take(20'000, flat);
    ASSERT_GE(run.share_within(10'000, 0, 0), 0.9);
    policy.start_afresh();
    const std::size_t turned = run.jobs();
    run.take(10'000, processors_freed);
    EXPECT_LT(run.first_within(turned, 3, most), turned + 1'000);
    EXPECT_GE(run.rate_from(turned), 0.85 * best_rate(processors_freed, most));
}

TEST(HelperPolicy, AFixedCountStaysWhateverTheRunMeasures) {
    helper_policy policy = helper_policy::fixed(3);
    simulated_run run(policy);
    run.take(10'000, one_processor);
    policy.start_afresh();
    run.take(1'000, one_processor);
    EXPECT_EQ(run.share_within(0, 3, 3), 1.0);
}

}  // namespace
