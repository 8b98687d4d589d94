#pragma once

#include <string_view>

// Where copy_body sends a body, a stretch at a time: write() has written
// the bytes when it returns. False once a write has failed, and for every
// later call too.
class body_sink {
public:
    virtual bool write(std::string_view bytes) = 0;

protected:
    ~body_sink() = default;
};
