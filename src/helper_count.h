#pragma once

// How many helpers take jobs: a rule over what the jobs wait for and what
// kind they are, decided afresh each time the run takes a job. No threads,
// no system calls, no clock. The reasoning and its figures: doc/design.md,
// "How many helpers".

#include <cstddef>

enum class job_kind { look_up, open, block };

// What the job queue knows of the jobs of late.
struct job_signs {
    job_kind kind = job_kind::open;
    // The list has filled the queue once.
    bool list_is_long = false;
    // Jobs of late kept the helper or the run waits_for_the_system or longer.
    bool wait_for_system = false;
    // The last page sampled was not in memory (the system said so).
    bool not_in_memory = false;
    // Processors the process may run on, and helpers there may be.
    std::size_t processors = 1;
    std::size_t most = 0;
};

// Helpers for warm pages on many processors: the threads of a process share
// one table of descriptors, whose lock every open and close takes; beyond
// three helpers, more wait for that lock and each other.
inline constexpr std::size_t warm_page_helpers = 3;

// The count the signs ask for, 0 .. signs.most.
std::size_t helpers_for(const job_signs& signs);
