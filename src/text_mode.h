#pragma once

// Windows' text mode, done by the tool on its own large blocks of files opened
// in binary mode, with the bytes that the C runtime's text mode would give,
// but without its small internal buffers.
//
// Reading: CR LF becomes LF, a CR not followed by LF stays, and a Ctrl-Z byte
// ends the file's data. A CR at the end of a block waits for the next block
// to show whether an LF follows it.
//
// Writing: every LF goes out as CR LF.

#include <cstddef>
#include <cstdio>
#include <span>
#include <string_view>

class text_mode_reading {
public:
    // Reads up to `room.size()` bytes from `file` into `room`, translated;
    // `room` has at least 2 bytes, for a held CR and the byte after it.
    // Returns how many bytes it placed there; 0 only at the end of the data
    // (the end of the file, a Ctrl-Z, or a read error).
    std::size_t read(std::FILE* file, std::span<char> room) {
        return read([file](char* to, std::size_t wanted) { return std::fread(to, 1, wanted, file); }, room);
    }

    // The same, with the file's bytes from `read_raw(to, wanted)`, which
    // places up to `wanted` of them at `to` and returns how many; fewer
    // than wanted means the file has ended, or, without `short_read_ends`
    // (a pipe, which gives what it has), none.
    template <typename raw_reader>
    std::size_t read(raw_reader&& read_raw, std::span<char> room, bool short_read_ends = true) {
        while (!ended_) {
            std::size_t raw = 0;
            if (held_cr_) {
                room[0] = '\r';  // read again, now with the byte after it
                raw = 1;
                held_cr_ = false;
            }
            const std::size_t wanted = room.size() - raw;
            const std::size_t got = read_raw(room.data() + raw, wanted);
            const bool file_ended = short_read_ends ? got < wanted : got == 0;
            const std::size_t size = translate(room.data(), raw + got, file_ended);
            if (size > 0 || file_ended)
                return size;
        }
        return 0;
    }

    // Translates in place the `size` bytes at `data`, just read raw from the
    // file; `file_ended` says whether the file has more after them. Returns
    // how many bytes they became.
    std::size_t translate(char* data, std::size_t size, bool file_ended);

    // A Ctrl-Z was met: the file's data has ended.
    bool ended() const { return ended_; }

private:
    // The block ended in a CR that is not yet passed on.
    bool held_cr_ = false;
    bool ended_ = false;
};

// Copies the `size` bytes at `from` to `to` with each LF as CR LF; returns
// how many bytes that gave, at most twice `size`. `to` has room for twice
// `size`: the bytes past those it gives may have been written as well.
std::size_t expand_line_feeds(const char* from, std::size_t size, char* to);
