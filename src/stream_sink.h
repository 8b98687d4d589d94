#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string_view>

#include "body_sink.h"

// Writes bodies (and the frame lines) straight to a stream, before
// start_write() returns: by Windows' text-mode rules, each LF as CR LF, or as
// they are.
class stream_sink final : public body_sink {
public:
    stream_sink(std::FILE* output, bool text_mode);

    bool start_write(std::string_view bytes) override;
    bool wait_written() override { return ok_; }

private:
    std::FILE* output_;
    bool ok_ = true;
    // Text mode only: the bytes with a CR before each LF.
    std::unique_ptr<char[]> expanded_;
};
