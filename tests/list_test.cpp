// The reading of the list: encodings, lines, text mode. Runs natively and,
// in the Windows build, under wine.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "list.h"
#include "temporary_file.h"

namespace {

using namespace std::string_literals;

struct read_line {
    list_reader::status status;
    bytes text;
    line_kind kind;
    bool operator==(const read_line&) const = default;
};

void PrintTo(const read_line& line, std::ostream* os) {
    *os << static_cast<int>(line.status) << ":" << testing::PrintToString(line.text) << ":"
        << static_cast<int>(line.kind);
}

constexpr auto line = list_reader::status::line;
constexpr auto too_long = list_reader::status::too_long;

std::vector<read_line> lines_of(const bytes& content, bool text_mode) {
    file f = file_holding(content);
    auto reader = std::make_unique<list_reader>(f.get(), text_mode);
    std::vector<read_line> lines;
    list_line got;
    for (list_reader::status status; (status = reader->next(got)) != list_reader::status::end;)
        lines.push_back({status, bytes(got.text), got.kind});
    EXPECT_FALSE(reader->read_failed());
    return lines;
}

std::vector<read_line> byte_lines(std::initializer_list<bytes> texts) {
    std::vector<read_line> lines;
    for (const bytes& text : texts)
        lines.push_back({line, text, line_kind::bytes});
    return lines;
}

TEST(ByteList, Lines) {
    struct list_case {
        const char* label;
        bytes content;
        bool text_mode;
        std::vector<read_line> expected;
    };
    const std::vector<list_case> cases = {
        {"empty", "", false, {}},
        {"one empty line", "\n", false, byte_lines({""})},
        {"last line without line feed", "a.htm\nb.htm", false, byte_lines({"a.htm", "b.htm"})},
        {"empty line between", "a\n\nb\n", false, byte_lines({"a", "", "b"})},
        {"a zero byte ends the name", "ab\0cd\nef\n"s, false, byte_lines({"ab", "ef"})},
        {"CR LF without text mode", "a\r\nb\r\n", false, byte_lines({"a\r", "b\r"})},
        {"CR LF in text mode", "a\r\nb\r\n", true, byte_lines({"a", "b"})},
        {"Ctrl-Z ends a list in text mode", "a\n\x1a" "b\n", true, byte_lines({"a"})},
        {"Ctrl-Z is a byte without it", "a\x1a" "b\n", false, byte_lines({"a\x1a" "b"})},
        {"UTF-8 BOM dropped", "\xEF\xBB\xBF" "a\n", false, byte_lines({"a"})},
        {"UTF-8 BOM and CR LF in text mode", "\xEF\xBB\xBF" "\xC3\x9C.htm\r\n", true, byte_lines({"\xC3\x9C.htm"})},
        {"a BOM only at the start", "a\n\xEF\xBB\xBF" "b\n", false, byte_lines({"a", "\xEF\xBB\xBF" "b"})},
        {"bytes as they stand", "\xDC" "bersicht.htm\n\x9A" "bersicht.htm\n", false,
         byte_lines({"\xDC" "bersicht.htm", "\x9A" "bersicht.htm"})},
    };
    for (const list_case& c : cases)
        EXPECT_EQ(lines_of(c.content, c.text_mode), c.expected) << c.label;
}

TEST(ByteList, LinesAcrossBlockBordersInTextMode) {
    // Lines of every length around the reader's 16 KiB block, CR LF ended,
    // so that CRs fall on and next to every border.
    bytes content;
    std::vector<read_line> expected;
    for (std::size_t length = 0; content.size() < 70000; length = (length + 7) % 500) {
        const bytes name(length, static_cast<char>('a' + length % 26));
        content += name + "\r\n";
        expected.push_back({line, name, line_kind::bytes});
    }
    EXPECT_EQ(lines_of(content, true), expected);
}

TEST(ByteList, AZeroByteEndsTheNameAcrossBlockBorders) {
    // The zero byte in one of the reader's 16 KiB blocks, the rest of its
    // line in the next: nothing of that rest is part of the name.
    constexpr std::size_t block = 16 * 1024;
    const bytes name = "page.htm";
    for (std::size_t zero_at = block - 6; zero_at < block + 2; ++zero_at) {
        const bytes before(zero_at - name.size() - 1, 'p');
        const bytes content = before + "\n" + name + "\0junk\n"s + "next\n";
        for (const bool text_mode : {false, true})
            EXPECT_EQ(lines_of(content, text_mode), byte_lines({before, name, "next"}))
                << "zero byte at " << zero_at << (text_mode ? ", text mode" : "");
    }
}

bytes utf16le(const std::u16string& text) {
    bytes out = "\xFF\xFE";
    for (const char16_t unit : text)
        out += {static_cast<char>(unit & 0xFF), static_cast<char>(unit >> 8)};
    return out;
}

bytes utf16be(const std::u16string& text) {
    bytes out = "\xFE\xFF";
    for (const char16_t unit : text)
        out += {static_cast<char>(unit >> 8), static_cast<char>(unit & 0xFF)};
    return out;
}

TEST(Utf16List, Lines) {
    const auto unicode = [](const bytes& utf8) { return read_line{line, utf8, line_kind::unicode}; };
    const auto broken = [](const bytes& utf8) { return read_line{line, utf8, line_kind::broken}; };
    struct list_case {
        const char* label;
        bytes content;
        std::vector<read_line> expected;
    };
    const std::vector<list_case> cases = {
        {"empty", utf16le(u""), {}},
        {"PowerShell's CR LF", utf16le(u"\u00DCbersicht.htm\r\n\u65E5\u672C.htm\r\n"),
         {unicode("\xC3\x9C" "bersicht.htm"), unicode("\xE6\x97\xA5\xE6\x9C\xAC.htm")}},
        {"big-endian", utf16be(u"\u0141\u00F3d\u017A\n"), {unicode("\xC5\x81\xC3\xB3" "d\xC5\xBA")}},
        {"a lone CR stays", utf16le(u"a\rb\r\r\n"), {unicode("a\rb\r")}},
        {"U+0000 ends the name", utf16le(u"ab\0cd\r\nef"s), {unicode("ab"), unicode("ef")}},
        {"units holding LF, CR and Ctrl-Z bytes", utf16le(u"\u0D0A\u0A0D\u011A\n"),
         {unicode("\xE0\xB4\x8A\xE0\xA8\x8D\xC4\x9A")}},
        {"a surrogate pair", utf16le(u"\U0001D11E\n"), {unicode("\xF0\x9D\x84\x9E")}},
        {"a lone high surrogate", utf16le(u"a\xD834" "b\n"), {broken("a\xEF\xBF\xBD" "b")}},
        {"a lone low surrogate", utf16le(u"\xDD1E\n"), {broken("\xEF\xBF\xBD")}},
        {"a high surrogate at the end", utf16le(u"a\xD834"), {broken("a\xEF\xBF\xBD")}},
        {"an odd byte at the end", utf16le(u"a\nb") + "c", {unicode("a"), broken("b\xEF\xBF\xBD")}},
        {"a real U+FFFD is no break", utf16le(u"\uFFFD\n"), {unicode("\xEF\xBF\xBD")}},
        {"no BOM: bytes", "a\0\n\0"s, byte_lines({"a", ""})},
    };
    for (const list_case& c : cases) {
        // Text mode never applies to a UTF-16 list.
        EXPECT_EQ(lines_of(c.content, false), c.expected) << c.label;
        EXPECT_EQ(lines_of(c.content, true), c.expected) << c.label << ", text mode";
    }
}

TEST(Utf16List, UnitsAndPairsAcrossBlockBorders) {
    // Lines of odd and even lengths with a surrogate pair in each, so that
    // units and pairs straddle the reader's block borders.
    std::u16string text;
    std::vector<read_line> expected;
    for (std::size_t length = 0; text.size() < 40000; length = (length + 5) % 300) {
        text += std::u16string(length, u'x') + u"\U0001D11E\r\n";
        expected.push_back({line, bytes(length, 'x') + "\xF0\x9D\x84\x9E", line_kind::unicode});
    }
    EXPECT_EQ(lines_of(utf16le(text), true), expected);
}

// A pipe as its reader gets it: each read takes what one write put in, and
// the pipe ends after the last.
std::vector<bytes> pipe_writes;
std::size_t writes_read = 0;

std::size_t read_one_write(std::FILE*, char* to, std::size_t size, bool&) {
    if (writes_read == pipe_writes.size())
        return 0;
    bytes& write = pipe_writes[writes_read];
    const std::size_t got = write.copy(to, size);
    write.erase(0, got);
    writes_read += write.empty();
    return got;
}

TEST(List, AByteOrderMarkSplitBetweenTwoWritesOfAPipe) {
    // Whoever writes the list may write its first bytes one at a time: the
    // list is read on until its start can be no byte order mark, and is
    // read as if it had come at once.
    const std::vector<bytes> lists = {utf16le(u"a.htm\r\nb.htm\r\n"), utf16be(u"a.htm\n"),
                                      "\xEF\xBB\xBF" "a.htm\n", "\xFF" "a.htm\n", "\xEF\xBB"};
    for (const bytes& content : lists) {
        for (std::size_t split = 1; split < std::min<std::size_t>(content.size(), 3); ++split) {
            pipe_writes = {content.substr(0, split), content.substr(split)};
            writes_read = 0;
            file unused = file_holding("");
            auto reader = std::make_unique<list_reader>(unused.get(), false, read_one_write);
            std::vector<read_line> lines;
            list_line got;
            for (list_reader::status status; (status = reader->next(got)) != list_reader::status::end;)
                lines.push_back({status, bytes(got.text), got.kind});
            EXPECT_EQ(lines, lines_of(content, false))
                << testing::PrintToString(content) << " split after " << split << " bytes";
        }
    }
}

TEST(List, ALineTooLongForAnyNameIsShownWholeAndPassedOver) {
    for (const bool utf16 : {false, true}) {
        const std::size_t length = list_reader::longest_line + 5000;
        const bytes content = utf16 ? utf16le(std::u16string(length, u'q') + u"\r\nnext\r\n")
                                    : bytes(length, 'q') + "\nnext\n";
        file f = file_holding(content);
        auto reader = std::make_unique<list_reader>(f.get(), true);
        list_line got;
        ASSERT_EQ(reader->next(got), too_long) << utf16;
        bytes whole(got.text);
        for (std::string_view more; !(more = reader->more_of_line()).empty();)
            whole += more;
        EXPECT_EQ(whole.size(), length) << utf16;
        EXPECT_EQ(whole.find_first_not_of('q'), bytes::npos) << utf16;
        ASSERT_EQ(reader->next(got), line) << utf16;
        EXPECT_EQ(got.text, "next") << utf16;
    }
}

TEST(List, APassedOverLongLineEndsAtItsLineFeedOnly) {
    // Without showing its rest: the next line still starts after its end,
    // also when a zero byte stands in the rest.
    const bytes content = bytes(list_reader::longest_line + 10, 'q') + "\0zz\nnext\n"s;
    file f = file_holding(content);
    auto reader = std::make_unique<list_reader>(f.get(), false);
    list_line got;
    ASSERT_EQ(reader->next(got), too_long);
    ASSERT_EQ(reader->next(got), line);
    EXPECT_EQ(got.text, "next");
}

}  // namespace
