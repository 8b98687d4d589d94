#pragma once

// Reading a large page for copy_body: block after block as without helpers,
// until a read of a whole block is slow (a share); then its next blocks are
// jobs of the queue, each read at its own place, and taken in order. Why:
// doc/design.md, "Read-ahead".

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "body.h"
#include "pool.h"

// When a large page's blocks become jobs: once a read was slow, or at once
// (for the tests, whose reads are never slow).
enum class blocks_ahead { once_slow, from_the_start };

class large_page_reader final : public page_source {
public:
    // `page` stands at byte `start` of its file, and `length` bytes of it
    // are to be read at most.
    large_page_reader(job_queue& jobs, std::FILE* page, std::uint64_t start, std::uint64_t length,
                      blocks_ahead when = blocks_ahead::once_slow);
    // Does not wait for a read still under way.
    ~large_page_reader();
    large_page_reader(const large_page_reader&) = delete;
    large_page_reader& operator=(const large_page_reader&) = delete;

    std::size_t read(char* to, std::size_t wanted) override;

    // Whether a read failed. (One by the stream also shows in its ferror.)
    bool failed() const { return failed_; }
    // Whether its blocks are jobs of the queue.
    bool reading_ahead() const { return reading_ahead_; }

private:
    // One read by the run itself, timed where blocks ahead could still pay.
    std::size_t read_itself(char* to, std::size_t wanted);

    job_queue& jobs_;
    std::FILE* const page_;
    // Where in the file the reads end, and how much is left to read before.
    const std::uint64_t end_;
    std::uint64_t left_;
    bool failed_ = false;
    bool reading_ahead_ = false;
};
