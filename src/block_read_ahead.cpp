#include "block_read_ahead.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform.h"

struct block_read_ahead::shared {
    enum class phase { free, reading, read };
    struct buffer {
        phase state = phase::free;
        std::size_t size = 0;      // bytes read into it
        std::size_t wanted = 0;    // bytes asked of it
        bool failed = false;
        std::unique_ptr<char[]> bytes;
    };

    shared(read_handle handle, std::uint64_t from, std::uint64_t end) : handle(handle), next_offset(from), end(end) {}
    ~shared() { close_read_handle(handle); }

    // A reader's share: the next block not yet asked for, into the buffer
    // its number falls to once the run has taken what that held.
    void read_blocks();

    const read_handle handle;
    std::array<buffer, buffers> ring;
    // Blocks by number since the start: asked of a reader, and taken by the
    // run. Changed under the lock only.
    std::uint64_t asked = 0;
    std::uint64_t taken = 0;
    std::uint64_t next_offset;
    const std::uint64_t end;
    // Where the run took bytes from, in the oldest block.
    std::size_t taken_from_oldest = 0;
    bool stopping = false;
    std::mutex mutex;
    std::condition_variable changed;
};

void block_read_ahead::shared::read_blocks() {
    std::unique_lock lock(mutex);
    for (;;) {
        changed.wait(lock, [this] { return stopping || (asked - taken < buffers && next_offset < end); });
        if (stopping)
            return;
        buffer& block = ring[asked++ % buffers];
        const std::uint64_t offset = next_offset;
        block.wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_size, end - offset));
        next_offset += block.wanted;
        block.state = phase::reading;
        lock.unlock();
        bool failed = false;
        const std::size_t got = read_at(handle, block.bytes.get(), block.wanted, offset, failed);
        lock.lock();
        block.size = got;
        block.failed = failed;
        block.state = phase::read;
        changed.notify_all();
    }
}

block_read_ahead::block_read_ahead(std::FILE* page, std::uint64_t start, std::uint64_t length,
                                   int slow_reads_to_start)
    : page_(page), position_(start), left_(length), slow_reads_to_start_(slow_reads_to_start) {
    if (slow_reads_to_start_ == 0)
        start_reading_ahead();
}

block_read_ahead::~block_read_ahead() {
    if (!shared_)
        return;
    {
        const std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->changed.notify_all();
}

bool block_read_ahead::start_reading_ahead() {
    const read_handle handle = handle_for_reads_at(page_);
    if (handle == no_read_handle)
        return false;
    std::shared_ptr<shared> state;
    try {
        state = std::make_shared<shared>(handle, position_, position_ + left_);
        for (shared::buffer& block : state->ring)
            block.bytes = std::make_unique_for_overwrite<char[]>(buffer_size);
    } catch (const std::bad_alloc&) {
        if (!state)
            close_read_handle(handle);
        return false;
    }
    std::size_t started = 0;
    for (; started < readers; ++started) {
        try {
            std::thread([state] { state->read_blocks(); }).detach();
        } catch (const std::system_error&) {
            break;
        } catch (const std::bad_alloc&) {
            break;
        }
    }
    if (started == 0)
        return false;
    shared_ = std::move(state);
    return true;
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

std::size_t block_read_ahead::read(char* to, std::size_t wanted) {
    wanted = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, left_));
    if (shared_)
        return read_ahead_bytes(to, wanted);
    // Only where more than a few blocks would be left after it is a read
    // timed: the readers start for no fewer.
    const bool timed = left_ > wanted + 2 * buffer_size;
    if (timed)
        touch_pages(to, wanted);
    const auto began = timed ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
    const std::size_t got = std::fread(to, 1, wanted, page_);
    const bool slow = timed && std::chrono::steady_clock::now() - began >= slow_read;
    position_ += got;
    left_ -= got;
    // Whole blocks in a row that kept the run waiting, and more than a few
    // such to come: from here on, several at once.
    slow_reads_ = got == wanted && slow ? slow_reads_ + 1 : 0;
    if (slow_reads_ == slow_reads_to_start_ && left_ > 2 * buffer_size)
        start_reading_ahead();
    return got;
}

std::size_t block_read_ahead::read_ahead_bytes(char* to, std::size_t wanted) {
    shared& s = *shared_;
    std::size_t copied = 0;
    std::unique_lock lock(s.mutex);
    while (copied < wanted) {
        shared::buffer& oldest = s.ring[s.taken % buffers];
        s.changed.wait(lock, [&] { return s.taken < s.asked && oldest.state == shared::phase::read; });
        const std::size_t part = std::min(wanted - copied, oldest.size - s.taken_from_oldest);
        std::memcpy(to + copied, oldest.bytes.get() + s.taken_from_oldest, part);
        copied += part;
        s.taken_from_oldest += part;
        if (s.taken_from_oldest < oldest.size)
            continue;
        // A block cut short ends the page: a failed read, or a file that has
        // become shorter meanwhile.
        const bool ended = oldest.size < oldest.wanted;
        failed_ = failed_ || oldest.failed;
        oldest.state = shared::phase::free;
        s.taken_from_oldest = 0;
        ++s.taken;
        s.changed.notify_all();
        if (ended) {
            left_ = 0;
            break;
        }
    }
    position_ += copied;
    left_ -= std::min<std::uint64_t>(left_, copied);
    return copied;
}
