#pragma once

// Reading a large page for copy_body. Where a page's reads wait for the
// system (a network share answers each one a round trip later), reading it
// one block after the other leaves the share idle between them; so where
// the reads of two whole blocks in a row have been slow (or one, where the
// page was slow to open already), its next blocks become jobs of the pool,
// each read at its own place, and copy_body takes them in order. Where reads
// are quick, the page is read as it would be without helpers.

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "body.h"
#include "pool.h"

class large_page_reader final : public page_source {
public:
    // `page` stands at byte `start` of its file, and `length` bytes of it
    // are to be read at most. Its blocks are read ahead once
    // `slow_reads_to_start` reads of whole blocks in a row have been slow:
    // two, as one may have been held up by anything; one for a page that
    // was slow to open (a share); none to read ahead from the start,
    // however quick its reads (for the tests).
    large_page_reader(pool& helpers, std::FILE* page, std::uint64_t start, std::uint64_t length,
                      int slow_reads_to_start);
    // Does not wait for a read still under way.
    ~large_page_reader();
    large_page_reader(const large_page_reader&) = delete;
    large_page_reader& operator=(const large_page_reader&) = delete;

    std::size_t read(char* to, std::size_t wanted) override;

    // Whether a read failed. (One by the stream also shows in its ferror.)
    bool failed() const { return failed_; }
    // Whether its blocks are jobs of the pool.
    bool reading_ahead() const { return reading_ahead_; }

private:
    pool& helpers_;
    std::FILE* const page_;
    // Where in the file the reads end, and how much is left to read before.
    const std::uint64_t end_;
    std::uint64_t left_;
    bool failed_ = false;
    bool reading_ahead_ = false;
    // Whole blocks in a row whose reads kept the run waiting, and how many
    // make the rest jobs.
    int slow_reads_ = 0;
    const int slow_reads_to_start_;
};
