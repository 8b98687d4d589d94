#pragma once

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "body_sink.h"
#include "stream_sink.h"

// Writes bodies to a stream in a thread of its own, so that copy_body reads
// and searches the next block of a large page while the last one is being
// written. One write at a time, in the order handed over; a write that
// fails stops the rest.
class threaded_sink final : public body_sink {
public:
    // Null where no thread can be started, or there is no memory for it:
    // then the run writes itself.
    static std::unique_ptr<threaded_sink> start(std::FILE* output, bool text_mode);

    ~threaded_sink();
    threaded_sink(const threaded_sink&) = delete;
    threaded_sink& operator=(const threaded_sink&) = delete;

    bool start_write(std::string_view bytes) override;
    bool wait_written() override;

private:
    threaded_sink(std::FILE* output, bool text_mode) : stream_(output, text_mode) {}
    void write_handed_over();

    // Used by the writing thread only, but for its result.
    stream_sink stream_;
    std::string_view handed_over_;
    bool writing_ = false;
    bool failed_ = false;
    bool quitting_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
};
