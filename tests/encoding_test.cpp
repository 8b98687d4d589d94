// The encodings that names come in: UTF-8, the code pages, transcoding.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "encoding.h"
#include "temporary_file.h"

namespace {

TEST(Utf8, ValidAndBrokenSequences) {
    const std::vector<std::pair<bytes, bool>> cases = {
        {"", true},
        {"plain.htm", true},
        {"\xC3\x9C" "bersicht", true},           // Ü
        {"\xE6\x97\xA5\xE6\x9C\xAC", true},      // 日本
        {"\xF0\x9D\x84\x9E", true},              // U+1D11E
        {"\xF4\x8F\xBF\xBF", true},              // U+10FFFF, the last
        {"\xDC" "bersicht", false},              // Ü in Windows-1252
        {"\xC3", false},                         // cut short
        {"\xE6\x97", false},                     // cut short
        {"\x80", false},                         // a continuation alone
        {"\xC0\x80", false},                     // overlong
        {"\xE0\x80\x80", false},                 // overlong
        {"\xF0\x80\x80\x80", false},             // overlong
        {"\xED\xA0\x80", false},                 // a surrogate
        {"\xF4\x90\x80\x80", false},             // past U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\xFF\xFE", false},
    };
    for (const auto& [text, valid] : cases)
        EXPECT_EQ(is_valid_utf8(text), valid) << testing::PrintToString(text);
}

std::u32string decoded(const bytes& text, decoder decode) {
    std::u32string out;
    for (std::size_t at = 0; at < text.size();)
        out += decode(text, at);
    return out;
}

TEST(Utf8, BrokenBytesReadAsReplacementCharacters) {
    EXPECT_EQ(decoded("a\xC3" "b\xE6\x97\xA5\xED\xA0\x80", decode_utf8), U"a\uFFFDb\u65E5\uFFFD\uFFFD\uFFFD");
    EXPECT_EQ(decoded("\xF0\x9D\x84\x9E", decode_utf8), U"\U0001D11E");
}

TEST(CodePages, GermanLettersAndTheEuro) {
    // ä ö ü Ä Ö Ü ß, as old editors (1252) and cmd (850) write them.
    EXPECT_EQ(decoded("\xE4\xF6\xFC\xC4\xD6\xDC\xDF", decode_windows_1252), U"äöüÄÖÜß");
    EXPECT_EQ(decoded("\x84\x94\x81\x8E\x99\x9A\xE1", decode_cp850), U"äöüÄÖÜß");
    EXPECT_EQ(decoded("\x80\x9A\x81", decode_windows_1252), U"€š\u0081");
    EXPECT_EQ(decoded("plain", decode_cp850), U"plain");
}

TEST(Transcode, IntoUtf16AndUtf8WithinTheRoom) {
    char16_t utf16[3];
    EXPECT_EQ(transcode("a\xF0\x9D\x84\x9E", decode_utf8, std::span<char16_t>(utf16)), 3u);
    EXPECT_EQ(std::u16string(utf16, 3), u"a\U0001D11E");
    EXPECT_EQ(transcode("ab\xF0\x9D\x84\x9E", decode_utf8, std::span<char16_t>(utf16)), std::nullopt);

    char utf8[4];
    EXPECT_EQ(transcode("\xDC" "b", decode_windows_1252, std::span<char>(utf8)), 3u);
    EXPECT_EQ(bytes(utf8, 3), "\xC3\x9C" "b");
    EXPECT_EQ(transcode("\x80\x80", decode_windows_1252, std::span<char>(utf8)), std::nullopt);  // € is 3 bytes
}

}  // namespace
