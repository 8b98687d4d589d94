// A list whose reading fails part way (a disk error): the line that the
// failure cut short is no line. Linux only: the failing stream is made with
// glibc's fopencookie.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "list.h"
#include "temporary_file.h"

namespace {

// A stream that gives `content` up to byte `fails_at`, then fails every
// read; with `fails_at` past its end, it ends as a file does.
struct failing_source {
    bytes content;
    std::size_t fails_at;
    std::size_t at = 0;
};

ssize_t read_failing(void* cookie, char* to, std::size_t wanted) {
    auto& source = *static_cast<failing_source*>(cookie);
    if (source.at >= source.fails_at)
        return -1;
    const std::size_t end = std::min(source.fails_at, source.content.size());
    const std::size_t size = std::min(wanted, end - source.at);
    source.content.copy(to, size, source.at);
    source.at += size;
    return static_cast<ssize_t>(size);
}

struct read_result {
    std::vector<bytes> lines;
    bool failed;
};

read_result read_until_failure(const bytes& content, std::size_t fails_at, bool text_mode) {
    failing_source source{content, fails_at};
    file stream(fopencookie(&source, "rb", {read_failing, nullptr, nullptr, nullptr}));
    EXPECT_TRUE(stream);
    auto reader = std::make_unique<list_reader>(stream.get(), text_mode);
    read_result result;
    list_line line;
    while (reader->next(line) != list_reader::status::end)
        result.lines.emplace_back(line.text);
    result.failed = reader->read_failed();
    return result;
}

TEST(ListReadFailure, ALineCutByAFailingReadIsNoLine) {
    const bytes byte_list = "a.htm\r\nb.htm\r\n/tmp/t/page.htm\r\n";
    const bytes utf16_list = bytes("\xFF\xFE", 2) + bytes("a\0\r\0\n\0/\0t\0/\0p\0\r\0\n\0", 18);
    struct failure_case {
        const char* label;
        bytes content;
        std::size_t fails_at;
        bool text_mode;
        std::vector<bytes> lines;
    };
    const std::vector<failure_case> cases = {
        {"bytes, in mid-line", byte_list, byte_list.find("/tmp/t/") + 7, false, {"a.htm\r", "b.htm\r"}},
        {"bytes in text mode, in mid-line", byte_list, byte_list.find("/tmp/t/") + 7, true, {"a.htm", "b.htm"}},
        {"bytes, at a line's start", byte_list, byte_list.find("/tmp"), true, {"a.htm", "b.htm"}},
        {"bytes, between CR and LF", byte_list, byte_list.find("\r\n/tmp") + 1, true, {"a.htm"}},
        {"UTF-16, in mid-line", utf16_list, 2 + 6 + 4, false, {"a"}},
        {"UTF-16, inside a unit", utf16_list, 2 + 6 + 3, false, {"a"}},
        {"no failure", byte_list, byte_list.size() + 1, true, {"a.htm", "b.htm", "/tmp/t/page.htm"}},
    };
    for (const failure_case& c : cases) {
        const read_result result = read_until_failure(c.content, c.fails_at, c.text_mode);
        EXPECT_EQ(result.lines, c.lines) << c.label;
        EXPECT_EQ(result.failed, c.fails_at <= c.content.size()) << c.label;
    }
}

TEST(ListReadFailure, LongListsFailingInTheirMiddle) {
    // Failures deep in the list, past the reader's first blocks.
    bytes content;
    for (int i = 0; i < 5000; ++i)
        content += "page-" + std::to_string(i) + ".htm\n";
    for (const std::size_t fails_at : {std::size_t{16 * 1024 + 3}, std::size_t{40000}, content.size() - 2}) {
        const read_result result = read_until_failure(content, fails_at, false);
        EXPECT_TRUE(result.failed);
        ASSERT_FALSE(result.lines.empty());
        // Every line taken is whole, and they end before the failure.
        const std::size_t taken = content.rfind('\n', fails_at - 1) + 1;
        bytes joined;
        for (const bytes& line : result.lines)
            joined += line + "\n";
        EXPECT_EQ(joined, content.substr(0, taken)) << "fails at " << fails_at;
    }
}

}  // namespace
