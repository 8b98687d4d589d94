// The tool's own text-mode reading: CR LF as LF, a Ctrl-Z as the end, across
// every border of the caller's blocks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temporary_file.h"
#include "text_mode.h"

namespace {

// What Windows' text mode makes of a file: up to its first Ctrl-Z, each CR LF
// read as LF.
bytes text_mode_model(const bytes& data) {
    const bytes text = data.substr(0, data.find('\x1a'));
    bytes out;
    for (std::size_t at = 0; at < text.size(); ++at)
        if (text.compare(at, 2, "\r\n") != 0)
            out += text[at];
    return out;
}

bytes read_in_text_mode(const bytes& content, std::size_t room_size) {
    file f = file_holding(content);
    text_mode_reading reading;
    std::vector<char> room(room_size);
    bytes out;
    for (std::size_t got; (got = reading.read(f.get(), room)) > 0;)
        out.append(room.data(), got);
    return out;
}

TEST(TextMode, ReadsAsWindowsDoesAcrossEveryBorder) {
    const std::vector<bytes> contents = {
        "", "a\r\nb\r\n", "\r\n\r\n", "\r\r\n", "a\rb", "a\r", "\r", "a\n\rb\r\r",
        "ab\x1a" "cd\r\n", "\r\x1a\n", "\x1a", "a\r\n\x1a\r\n", "\r\r\r\n\n\r",
    };
    for (const bytes& content : contents)
        for (std::size_t room = 2; room <= 8; ++room)
            EXPECT_EQ(read_in_text_mode(content, room), text_mode_model(content))
                << testing::PrintToString(content) << " in rooms of " << room;
}

TEST(TextMode, HoldsACrAtTheEndOfABlockForTheNextOne) {
    text_mode_reading reading;
    char block[] = "a\r";
    EXPECT_EQ(reading.translate(block, 2, false), 1u);  // the CR waits
    char ended[] = "a\r";
    text_mode_reading at_end;
    EXPECT_EQ(at_end.translate(ended, 2, true), 2u);  // nothing follows: it stays
    char stop[] = "ab\x1a" "cd";
    EXPECT_EQ(at_end.translate(stop, 5, false), 2u);
    EXPECT_TRUE(at_end.ended());
}

// Every LF as CR LF, wherever the LFs stand among the sixteen bytes the
// expansion takes at a time: none, one at either end of sixteen, two or more
// in one sixteen, and runs of them; at every length around the sixteen and
// thirty-two it works in. Nothing is written past twice the size.
TEST(TextMode, ExpandsEveryLineFeedWhereverItStands) {
    const std::vector<bytes> patterns = {
        "a", "\n", "ab\n", "0123456789abcde\n", "\n0123456789abcde", "0123456\n", "\n\n",
        "0123456789abcdef0123456789\n", "a\nb\nc\n", "\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n",
    };
    for (const bytes& pattern : patterns)
        for (std::size_t size = 0; size <= 80; ++size) {
            bytes content;
            while (content.size() < size)
                content += pattern;
            content.resize(size);
            bytes expected;
            for (const char c : content)
                expected += c == '\n' ? bytes("\r\n") : bytes(1, c);
            constexpr char untouched = '\x7f';
            bytes room(2 * size + 64, untouched);
            const std::size_t written = expand_line_feeds(content.data(), size, room.data());
            EXPECT_EQ(room.substr(0, written), expected) << testing::PrintToString(content);
            EXPECT_EQ(room.find_first_not_of(untouched, 2 * size), bytes::npos)
                << "past twice the size: " << testing::PrintToString(content);
        }
}

}  // namespace
