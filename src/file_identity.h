#pragma once

#include <cstdint>
#include <cstdio>

// What makes a file itself, whichever name, path or link leads to it. The
// tool uses it to refuse reading the file it writes, and to tell folders from
// files on systems where a folder opens like one.
struct file_identity {
    bool known = false;  // false where the system tells nothing, as for some devices
    bool is_directory = false;
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
};

// The file an open stream reads or writes.
file_identity identify(std::FILE* stream);

// The file `name` leads to now, without opening it for reading or writing;
// unknown when there is none.
file_identity identify(const char* name);

inline bool same_file(const file_identity& a, const file_identity& b) {
    return a.known && b.known && a.volume == b.volume && a.index == b.index;
}
