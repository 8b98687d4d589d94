#pragma once

#include <string_view>

// Where copy_body sends a body, a stretch at a time. The bytes handed to
// start_write() belong to the sink until the next start_write() or
// wait_written() returns: copy_body reads nothing new into them before then.
// Both return false once a write has failed, and every later call does too.
// The tool's one sink (stream_sink) writes before it returns; only the
// tests' late_sink holds bytes until it is called again.
class body_sink {
public:
    virtual bool start_write(std::string_view bytes) = 0;
    // Waits until every byte handed over is written.
    virtual bool wait_written() = 0;

protected:
    ~body_sink() = default;
};
