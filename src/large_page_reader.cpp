#include "large_page_reader.h"

#include <algorithm>
#include <chrono>

large_page_reader::large_page_reader(job_queue& jobs, std::FILE* page, std::uint64_t start, std::uint64_t length,
                                     blocks_ahead when)
    : jobs_(jobs), page_(page), end_(start + length), left_(length) {
    if (when == blocks_ahead::from_the_start)
        reading_ahead_ = jobs_.read_blocks(page_, start, end_);
}

large_page_reader::~large_page_reader() {
    if (reading_ahead_)
        jobs_.end_blocks();
}

std::size_t large_page_reader::read(char* to, std::size_t wanted) {
    wanted = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, left_));
    if (!reading_ahead_)
        return read_itself(to, wanted);
    const std::size_t got = jobs_.take_block_bytes(to, wanted, failed_);
    left_ = got < wanted ? 0 : left_ - got;
    return got;
}

std::size_t large_page_reader::read_itself(char* to, std::size_t wanted) {
    // Only where more than a few blocks would be left after it is a read
    // timed: for fewer, reading ahead does not pay.
    const bool timed = jobs_.may_read_blocks() && left_ > wanted + 2 * job_queue::block_size;
    // Memory not used yet costs time of its own, as the system provides it
    // page by page: touched first, so that the time is the file's. Every
    // 4 KiB: no system the tool runs on has smaller pages.
    constexpr std::size_t memory_page = 4096;
    for (std::size_t at = 0; timed && at < wanted; at += memory_page)
        static_cast<volatile char*>(to)[at] = 0;
    const auto began = std::chrono::steady_clock::now();
    // One call: a plain file gives fewer bytes only at its end, where a
    // stream's read would ask once more to see it.
    const std::size_t got = read_available(page_, to, wanted, failed_);
    const bool slow = timed && got == wanted && std::chrono::steady_clock::now() - began >= job_queue::slow_job_time;
    left_ -= got;
    if (slow)
        reading_ahead_ = jobs_.read_blocks(page_, end_ - left_, end_);
    return got;
}
