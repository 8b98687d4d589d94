#include "text_mode.h"

#include <cstring>

std::size_t text_mode_reading::read(std::FILE* file, std::span<char> room) {
    while (!ended_) {
        std::size_t raw = 0;
        if (held_cr_) {
            room[0] = '\r';  // read again, now with the byte after it
            raw = 1;
            held_cr_ = false;
        }
        const std::size_t wanted = room.size() - raw;
        const std::size_t got = std::fread(room.data() + raw, 1, wanted, file);
        const bool file_ended = got < wanted;
        const std::size_t size = translate(room.data(), raw + got, file_ended);
        if (size > 0 || file_ended)
            return size;
    }
    return 0;
}

std::size_t text_mode_reading::translate(char* data, std::size_t size, bool file_ended) {
    if (ended_)
        return 0;
    if (const void* ctrl_z = std::memchr(data, 0x1A, size)) {
        size = static_cast<const char*>(ctrl_z) - data;
        ended_ = file_ended = true;  // so a CR right before it stays
    }
    // Moves each stretch between CRs down over the CRs dropped before it.
    std::size_t out = 0;
    for (std::size_t at = 0; at < size;) {
        const void* found = std::memchr(data + at, '\r', size - at);
        const std::size_t cr = found ? static_cast<const char*>(found) - data : size;
        std::memmove(data + out, data + at, cr - at);
        out += cr - at;
        if (cr == size)
            break;
        at = cr + 1;
        if (at < size) {
            if (data[at] != '\n')
                data[out++] = '\r';  // the LF of a CR LF goes with the next stretch
        } else if (file_ended) {
            data[out++] = '\r';
        } else {
            held_cr_ = true;
        }
    }
    return out;
}
