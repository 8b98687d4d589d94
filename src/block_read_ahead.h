#pragma once

// Reading a large page ahead of copy_body. Where a page's reads wait for the
// system (a network share answers each one a round trip later), reading it
// one block after the other leaves the share idle between them; so where
// the reads of two blocks in a row have taken long (or one, where the page
// was slow to open already), a few threads read the next blocks at once,
// each at its own place, into a fixed set of buffers, and copy_body takes
// them in order. Where reads are quick, none is started: the page is
// read as it would be without.
//
// The memory is fixed: the buffers, whatever the page.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include "body.h"

class block_read_ahead final : public page_source {
public:
    // Blocks read at once, and the buffers they are read into.
    static constexpr std::size_t readers = 8;
    static constexpr std::size_t buffers = 8;
    static constexpr std::size_t buffer_size = 768 * 1024;
    // A read of a block that takes this long waits for the system.
    static constexpr std::chrono::milliseconds slow_read{1};

    // `page` stands at byte `start` of its file, and `length` bytes of it
    // are to be read at most. It is read ahead once `slow_reads_to_start`
    // reads of whole blocks in a row have been slow: two, as one may have
    // been held up by anything; one for a page that was slow to open (a
    // share); none to read ahead from the start, however quick its reads
    // (for the tests).
    block_read_ahead(std::FILE* page, std::uint64_t start, std::uint64_t length, int slow_reads_to_start = 2);
    // Does not wait for a read still under way.
    ~block_read_ahead();
    block_read_ahead(const block_read_ahead&) = delete;
    block_read_ahead& operator=(const block_read_ahead&) = delete;

    std::size_t read(char* to, std::size_t wanted) override;

    // Whether a read failed. (One by the stream also shows in its ferror.)
    bool failed() const { return failed_; }
    // Whether it has read ahead.
    bool reading_ahead() const { return shared_ != nullptr; }

private:
    struct shared;

    // Starts the readers from `position_` on; false where it cannot.
    bool start_reading_ahead();
    std::size_t read_ahead_bytes(char* to, std::size_t wanted);

    std::FILE* const page_;
    // The place in the file that the next read starts at, and how much of
    // it may be read from there.
    std::uint64_t position_;
    std::uint64_t left_;
    bool failed_ = false;
    // Whole blocks in a row whose reads kept the run waiting, and how many
    // start the readers.
    int slow_reads_ = 0;
    const int slow_reads_to_start_;
    std::shared_ptr<shared> shared_;
};
