#include "helper_policy.h"

#include <algorithm>

namespace {

// What a count of helpers must change the rate by to count as measurably
// better or worse than another: where jobs take the processor, what more
// must add to be kept, and what fewer may take from it and still be
// preferred; where jobs wait for the system, what more may take and still
// be kept, and what fewer must add. Above what two windows differ by from
// their edges' bursts and the clock (a few per cent each, see
// shortest_window), so that noise alone moves the count neither way.
constexpr double pay_margin = 0.10;

// A held count whose rate moves by more than this, against what it was
// measured at of late, finds the pages changed (warm ones, then cold ones, or
// a share), and is searched for again from there: well above two windows'
// noise, well below what a change of pages makes (several times).
constexpr double rate_moved = 0.25;

// Windows held at a count before the counts next to it are tried again, at
// first and at most: the hold doubles each time they are found no better.
// So at most two windows in ten are spent on a neighbour, and a count
// confirmed many times is checked no more than every 64 windows. Shares of
// the windows, whatever a window lasts.
constexpr std::size_t first_hold = 8;
constexpr std::size_t longest_hold = 64;

}  // namespace

helper_policy::helper_policy(std::size_t most, std::size_t most_on_the_processor)
    : most_(most), most_on_the_processor_(most_on_the_processor), hold_length_(first_hold) {}

helper_policy helper_policy::fixed(std::size_t count) {
    helper_policy policy(count);
    policy.helpers_ = count;
    policy.phase_ = phase::fixed;
    return policy;
}

void helper_policy::start_afresh() {
    if (phase_ != phase::fixed)
        *this = helper_policy(most_, most_on_the_processor_);
}

std::size_t helper_policy::job_taken(clock::time_point now, bool run_waited, jobs_wait jobs) {
    jobs_ = jobs;
    if (settling_ > 0) {
        --settling_;
        return helpers_;
    }
    if (!window_open_) {
        // The window begins with a job taken, and counts those after it.
        window_open_ = true;
        window_start_ = now;
        return helpers_;
    }
    ++window_jobs_;
    window_waits_ += run_waited;
    const clock::duration lasted = now - window_start_;
    // A search asks whether a count pays by a large step (twice the helpers,
    // or half), which fewer jobs can tell; a hold watches for changes by a
    // margin, which needs the full count.
    const std::size_t jobs_needed = (phase_ == phase::holding ? jobs_a_worker : jobs_a_worker_searching) * (helpers_ + 1);
    if (lasted < shortest_window || window_jobs_ < jobs_needed)
        return helpers_;
    const double rate = window_jobs_ / std::chrono::duration<double>(lasted).count();
    // Where the run waited for fewer of its jobs than a helper must add to
    // the rate, helpers are ahead of it, and more could not pay.
    const bool run_waited_often = window_waits_ >= pay_margin * window_jobs_;
    window_start_ = now;
    window_jobs_ = 0;
    window_waits_ = 0;
    const std::size_t before = helpers_;
    window_ended(rate, run_waited_often);
    // The jobs under way when the count changed began at the count before:
    // where each waits long for the system, they would measure it, not the
    // new one. So a window at a new count begins once as many jobs as were
    // or are now under way at most have come back.
    if (helpers_ != before) {
        settling_ = std::max(before, helpers_) + 1;
        window_open_ = false;
    }
    return helpers_;
}

std::size_t helper_policy::slow_jobs_begin() {
    if (phase_ == phase::fixed)
        return helpers_;
    jobs_ = jobs_wait::on_the_system;
    // The first window is measured at the most, as if the run had begun
    // with the page; the jobs under way began at the count before.
    phase_ = phase::first_window;
    settling_ = std::max(helpers_, most_) + 1;
    helpers_ = most_;
    window_open_ = false;
    window_jobs_ = 0;
    window_waits_ = 0;
    best_rate_ = peak_rate_ = 0;
    return helpers_;
}

std::size_t helper_policy::next_up(std::size_t count) const {
    if (on_the_system())
        return most_;
    return std::min(count == 0 ? 1 : count * 2, most());
}

bool helper_policy::better_than_best(std::size_t count, double rate) const {
    // The side where a tie goes must win by the margin. The other side is
    // measured against the highest rate of the search, not the best's: else
    // steps that each lose a little less than the margin would add up to a
    // loss of many times it.
    const bool tie_goes_to_fewer = !on_the_system();
    if ((count > best_) == tie_goes_to_fewer)
        return rate > best_rate_ * (1 + pay_margin);
    return !(rate * (1 + pay_margin) < std::max(best_rate_, peak_rate_));
}

bool helper_policy::worse_than_best(double rate) const { return rate * (1 + pay_margin) < best_rate_; }

void helper_policy::take_as_best(std::size_t count, double rate, bool run_waited_often) {
    came_down_to_best_ = count < best_;
    best_ = count;
    best_rate_ = rate;
    peak_rate_ = std::max(peak_rate_, rate);
    waited_often_at_best_ = run_waited_often;
}

void helper_policy::window_ended(double rate, bool run_waited_often) {
    const std::size_t count = helpers_;
    const bool better = better_than_best(count, rate);
    switch (phase_) {
    case phase::first_window:
        take_as_best(count, rate, run_waited_often);
        searched_from_ = count;
        low_ = count;
        climb();
        return;
    case phase::climbing:
        if (better) {
            low_ = last_tried_;
            take_as_best(count, rate, run_waited_often);
            high_ = count;
            misses_ = 0;
        } else {
            if (high_ == best_)
                high_ = count;
            misses_ += worse_than_best(rate);
        }
        last_tried_ = count;
        // One helper may only take turns with the run, and be slower than
        // none: from none, one try that lowers the rate may be a dip, and
        // two mean it has turned; from more, one does. Tries that change it
        // by less than the margin go on upwards, where more may pay.
        if (misses_ >= (best_ == 0 ? 2 : 1) || count >= most() || !run_waited_often)
            narrow();
        else
            helpers_ = next_up(count);
        return;
    case phase::narrowing:
        if (better) {
            (count < best_ ? high_ : low_) = best_;
            take_as_best(count, rate, run_waited_often);
        } else {
            (count < best_ ? low_ : high_) = count;
        }
        narrow();
        return;
    case phase::descending:
        if (better) {
            high_ = best_;
            low_ = count;
            take_as_best(count, rate, run_waited_often);
            if (count == 0)
                narrow();
            else
                helpers_ = count / 2;
        } else {
            // Fewer were worse: the best lies above, and more may pay now.
            low_ = count;
            climb();
        }
        return;
    case phase::checking_below:
        if (better) {
            take_as_best(count, rate, run_waited_often);
            descend();
        } else {
            check_above();
        }
        return;
    case phase::checking_above:
        if (better) {
            take_as_best(count, rate, run_waited_often);
            climb();
        } else {
            hold();
        }
        return;
    case phase::holding:
        waited_often_at_best_ = run_waited_often;
        // One window can be off by that much where other programs take the
        // processors for a moment; two in a row mean the pages have changed.
        if (rate > best_rate_ * (1 + rate_moved) || rate * (1 + rate_moved) < best_rate_) {
            if (++moved_ < 2)
                return;
            // What was measured before counts no more.
            moved_ = 0;
            best_rate_ = peak_rate_ = rate;
            searched_from_ = best_;
            descend();
            return;
        }
        moved_ = 0;
        best_rate_ = (best_rate_ + rate) / 2;
        if (++held_ >= hold_length_)
            check_below();
        return;
    case phase::fixed:
        return;
    }
}

void helper_policy::climb() {
    misses_ = 0;
    high_ = best_;
    last_tried_ = best_;
    if (best_ >= most() || !waited_often_at_best_)
        return narrow();
    phase_ = phase::climbing;
    helpers_ = next_up(best_);
}

void helper_policy::descend() {
    low_ = best_;
    high_ = best_;
    if (best_ == 0)
        return climb();
    phase_ = phase::descending;
    helpers_ = best_ / 2;
}

void helper_policy::check_below() {
    searched_from_ = best_;
    phase_ = phase::checking_below;
    helpers_ = best_ / 2;
}

void helper_policy::check_above() {
    if (!waited_often_at_best_)
        return hold();
    phase_ = phase::checking_above;
    helpers_ = next_up(best_);
}

void helper_policy::narrow() {
    phase_ = phase::narrowing;
    if (best_ - low_ > 1 && (!on_the_system() || came_down_to_best_))
        helpers_ = low_ + (best_ - low_) / 2;
    else if (high_ - best_ > 1)
        helpers_ = best_ + (high_ - best_) / 2;
    else
        hold();
}

void helper_policy::hold() {
    hold_length_ = best_ == searched_from_ ? std::min(hold_length_ * 2, longest_hold) : first_hold;
    phase_ = phase::holding;
    helpers_ = best_;
    held_ = 0;
    moved_ = 0;
    // The next search measures against what the held count does by then.
    peak_rate_ = 0;
}
