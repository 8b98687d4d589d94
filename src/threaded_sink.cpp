#include "threaded_sink.h"

#include <new>
#include <system_error>

std::unique_ptr<threaded_sink> threaded_sink::start(std::FILE* output, bool text_mode) {
    try {
        std::unique_ptr<threaded_sink> sink(new threaded_sink(output, text_mode));
        sink->thread_ = std::thread(&threaded_sink::write_handed_over, sink.get());
        return sink;
    } catch (const std::system_error&) {
        return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

threaded_sink::~threaded_sink() {
    if (!thread_.joinable())
        return;  // it never started
    {
        const std::lock_guard lock(mutex_);
        quitting_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

bool threaded_sink::start_write(std::string_view bytes) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !writing_; });
    if (failed_)
        return false;
    handed_over_ = bytes;
    writing_ = true;
    lock.unlock();
    changed_.notify_all();
    return true;
}

bool threaded_sink::wait_written() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return !writing_; });
    return !failed_;
}

void threaded_sink::write_handed_over() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return quitting_ || writing_; });
        // Quitting, with nothing left to write.
        if (!writing_)
            return;
        const std::string_view bytes = handed_over_;
        lock.unlock();
        const bool written = stream_.start_write(bytes);
        lock.lock();
        failed_ = failed_ || !written;
        writing_ = false;
        changed_.notify_all();
    }
}
