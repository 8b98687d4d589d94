#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string_view>

#include "body_sink.h"

// Writes bodies (and the frame lines) straight to a stream: by Windows'
// text-mode rules, each LF as CR LF, or as they are.
class stream_sink final : public body_sink {
public:
    stream_sink(std::FILE* output, bool text_mode);

    bool write(std::string_view bytes) override;

    std::FILE* stream() const { return output_; }
    // The bytes handed to the stream so far, CRs added in text mode counted.
    std::uint64_t bytes_written() const { return bytes_written_; }

private:
    bool put(std::string_view bytes);

    std::FILE* output_;
    bool ok_ = true;
    std::uint64_t bytes_written_ = 0;
    // Text mode only: the bytes with a CR before each LF.
    std::unique_ptr<char[]> expanded_;
};
