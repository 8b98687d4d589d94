#pragma once

// Temporary files for the unit tests: filled from a string, read back whole.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

using bytes = std::string;

struct temporary_file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using file = std::unique_ptr<std::FILE, temporary_file_closer>;

// A temporary file holding `content`, read from its start.
inline file file_holding(const bytes& content) {
    file f(std::tmpfile());
    if (!f) {
        ADD_FAILURE() << "no temporary file";
        return f;
    }
    EXPECT_EQ(std::fwrite(content.data(), 1, content.size(), f.get()), content.size());
    std::rewind(f.get());
    return f;
}

// `size` bytes of numbered lines, each unlike the others.
inline bytes numbered_lines(std::size_t size) {
    bytes text;
    for (std::size_t i = 0; text.size() < size; ++i)
        text += std::to_string(i) + "\n";
    text.resize(size);
    return text;
}

// All that `f` holds.
inline bytes contents(std::FILE* f) {
    std::fflush(f);
    std::rewind(f);
    bytes all;
    char chunk[65536];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, f)) > 0;)
        all.append(chunk, got);
    return all;
}

// A file at `path` holding `content`, made anew.
inline void write_file(const std::filesystem::path& path, const bytes& content) {
    std::FILE* f = std::fopen(path.string().c_str(), "wb");
    ASSERT_TRUE(f);
    EXPECT_EQ(std::fwrite(content.data(), 1, content.size(), f), content.size());
    std::fclose(f);
}
