#include "large_page_reader.h"

#include <algorithm>
#include <chrono>

large_page_reader::large_page_reader(pool& helpers, std::FILE* page, std::uint64_t start, std::uint64_t length,
                                     int slow_reads_to_start)
    : helpers_(helpers), page_(page), end_(start + length), left_(length), slow_reads_to_start_(slow_reads_to_start) {
    if (slow_reads_to_start_ == 0)
        reading_ahead_ = helpers_.read_blocks(page_, start, end_);
}

large_page_reader::~large_page_reader() {
    if (reading_ahead_)
        helpers_.end_blocks();
}

std::size_t large_page_reader::read(char* to, std::size_t wanted) {
    wanted = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, left_));
    if (reading_ahead_) {
        const std::size_t got = helpers_.take_block_bytes(to, wanted, failed_);
        left_ = got < wanted ? 0 : left_ - got;
        return got;
    }
    // Only where more than a few blocks would be left after it is a read
    // timed: for fewer, reading ahead does not pay.
    const bool timed = helpers_.may_read_blocks() && left_ > wanted + 2 * pool::block_size;
    // Memory that the process has not used yet costs time of its own, as the
    // system provides it page by page (the first large page of a run is read
    // into such): it is touched before a read is timed, so that the time is
    // the file's. Every 4 KiB: no system the tool runs on has smaller pages.
    constexpr std::size_t memory_page = 4096;
    for (std::size_t at = 0; timed && at < wanted; at += memory_page)
        static_cast<volatile char*>(to)[at] = 0;
    const auto began = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    const std::size_t got = std::fread(to, 1, wanted, page_);
    const bool slow = timed && std::chrono::steady_clock::now() - began >= pool::slow_job;
    left_ -= got;
    // Whole blocks in a row that kept the run waiting, and more than a few
    // such to come: from here on, several at once.
    slow_reads_ = got == wanted && slow ? slow_reads_ + 1 : 0;
    if (slow_reads_ == slow_reads_to_start_ && left_ > 2 * pool::block_size)
        reading_ahead_ = helpers_.read_blocks(page_, end_ - left_, end_);
    return got;
}
