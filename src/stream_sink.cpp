#include "stream_sink.h"

#include "text_mode.h"

namespace {

// Large, so that the writes that reach the system are as large as the
// blocks a page is read in: each write costs.
constexpr std::size_t stretch = 384 * 1024;

}  // namespace

stream_sink::stream_sink(std::FILE* output, bool text_mode)
    : output_(output), expanded_(text_mode ? std::make_unique<char[]>(2 * stretch) : nullptr) {}

bool stream_sink::put(std::string_view bytes) {
    bytes_written_ += bytes.size();
    return ok_ = std::fwrite(bytes.data(), 1, bytes.size(), output_) == bytes.size();
}

bool stream_sink::write(std::string_view bytes) {
    if (!ok_)
        return false;
    if (!expanded_)
        return put(bytes);
    while (ok_ && !bytes.empty()) {
        const std::string_view part = bytes.substr(0, stretch);
        bytes.remove_prefix(part.size());
        put({expanded_.get(), expand_line_feeds(part.data(), part.size(), expanded_.get())});
    }
    return ok_;
}
