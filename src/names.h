#pragma once

// The file names that a line of the list may mean, in the order to try them,
// each once.

#include <cstddef>
#include <span>

#include "platform.h"

class name_candidates {
public:
    // No system opens a longer name: Windows stops at 32767 UTF-16 units,
    // Linux at 4095 bytes.
    static constexpr std::size_t longest_name = 32767;
    static constexpr std::size_t most = 3;

    // Room for the next name; `keep` then takes the `size` units written
    // there, unless an earlier name is the same.
    std::span<native_char> room() { return {names_[count_], longest_name}; }
    void keep(std::size_t size);
    void add(native_view name);

    std::size_t size() const { return count_; }
    // Zero-terminated.
    const native_char* operator[](std::size_t i) const { return names_[i]; }
    native_view view(std::size_t i) const { return {names_[i], sizes_[i]}; }

    void clear() { count_ = 0; }

private:
    native_char names_[most + 1][longest_name + 1];  // the last one is scratch room
    std::size_t sizes_[most] = {};
    std::size_t count_ = 0;
};
