#pragma once

// How many helpers take jobs of the pool: decided by the run as it goes.

#include <chrono>
#include <cstddef>

class helper_policy {
public:
    using clock = std::chrono::steady_clock;
    // `most`: helpers there may be at most (by processors, descriptors and the queue).
    explicit helper_policy(std::size_t most);
    // The run calls this each time it takes a finished job (a line's page, a look-up, a block of a large page)
    // from the pool, with the time now and whether it had to wait for it (or do it itself).
    // Returns how many helpers may take jobs from now on (0 .. most).
    std::size_t job_taken(clock::time_point now, bool run_waited);
    std::size_t helpers() const;

private:
    std::size_t helpers_;
};
