#include "large_page_reader.h"

#include <algorithm>
#include <chrono>

#include "platform.h"

large_page_reader::large_page_reader(pool& helpers, std::FILE* page, std::uint64_t start, std::uint64_t length,
                                     int slow_reads_to_start)
    : helpers_(helpers), page_(page), position_(start), left_(length), slow_reads_to_start_(slow_reads_to_start) {
    if (slow_reads_to_start_ == 0)
        start_reading_ahead();
}

large_page_reader::~large_page_reader() {
    if (reading_ahead_)
        helpers_.end_blocks();
}

void large_page_reader::start_reading_ahead() {
    if (!helpers_.may_read_blocks())
        return;
    const read_handle handle = handle_for_reads_at(page_);
    reading_ahead_ = handle != no_read_handle && helpers_.read_blocks(handle, position_, position_ + left_);
}

namespace {

// Memory that the process has not used yet costs time of its own, as the
// system provides it page by page (the first large page of a run is read
// into such): it is touched before a read is timed, so that the time is the
// file's.
void touch_pages(char* memory, std::size_t size) {
    constexpr std::size_t page_size = 4096;
    for (std::size_t at = 0; at < size; at += page_size)
        static_cast<volatile char*>(memory)[at] = 0;
}

}  // namespace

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
    if (timed)
        touch_pages(to, wanted);
    const auto began = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    const std::size_t got = std::fread(to, 1, wanted, page_);
    const bool slow = timed && std::chrono::steady_clock::now() - began >= pool::slow_job;
    position_ += got;
    left_ -= got;
    // Whole blocks in a row that kept the run waiting, and more than a few
    // such to come: from here on, several at once.
    slow_reads_ = got == wanted && slow ? slow_reads_ + 1 : 0;
    if (slow_reads_ == slow_reads_to_start_ && left_ > 2 * pool::block_size)
        start_reading_ahead();
    return got;
}
