// What a terminal is given to show: stand-ins for the characters of a name
// that would act on it, and the character sets of Linux terminals.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "terminal_text.h"

namespace {

// Each range is pinned from both sides: U+202A and U+202E must act while U+2029 and U+202F must
// not, so a bound moved by one fails here.
TEST(ActsOnTerminal, ControlsAndBidiControlsOnly) {
    const std::vector<std::pair<char32_t, bool>> cases = {
        {U'\0', true},       {U'\x1B', true},     {U'\x1F', true},     {U'\x7F', true},
        {U'\u0080', true},   {U'\u009B', true},   {U'\u009F', true},   {U'\u061C', true},
        {U'\u200E', true},   {U'\u200F', true},   {U'\u202A', true},   {U'\u202E', true},
        {U'\u2066', true},   {U'\u2069', true},
        // What a name is made of, Windows paths included, and the neighbours
        // of each range.
        {U' ', false},       {U'\\', false},      {U'~', false},       {U'\u00A0', false},
        {U'\u00FC', false},  {U'\u061B', false},  {U'\u200D', false},  {U'\u2029', false},
        {U'\u202F', false},  {U'\u2065', false},  {U'\u206A', false},  {U'\u65E5', false},
        {U'\uFFFD', false},  {U'\U0001D11E', false},
    };
    // The cast makes the failure message print the code point as a number in hex, since a char32_t
    // can't be streamed to a narrow stream in C++20.
    for (const auto& [character, acts] : cases)
        EXPECT_EQ(acts_on_terminal(character), acts) << std::hex << static_cast<unsigned>(character);
}

TEST(StandIn, TellsWhatWasThere) {
    const std::vector<std::pair<char32_t, std::string>> cases = {
        {U'\t', "\\t"},          {U'\n', "\\n"},          {U'\r', "\\r"},
        {U'\0', "\\x00"},        {U'\x1B', "\\x1b"},      {U'\x07', "\\x07"},
        {U'\x7F', "\\x7f"},      {U'\u0080', "\\u0080"},  {U'\u009B', "\\u009b"},
        {U'\u061C', "\\u061c"},  {U'\u202E', "\\u202e"},  {U'\u2069', "\\u2069"},
    };
    for (const auto& [character, shown] : cases) {
        char room[longest_stand_in];
        EXPECT_EQ(stand_in(character, room), shown);
    }
}

// The codeset alone doesn't decide: ANSI_X3.4-1968 gives utf8 under the locales C and POSIX, but
// ascii under en_US.ANSI_X3.4-1968. KOI8-R, a set with no enumerator among these cases, falls back
// to ascii too.
TEST(CharsetOf, TheCLocaleIsTakenAsUtf8) {
    const std::vector<std::tuple<std::string, std::string, terminal_charset>> cases = {
        {"C", "ANSI_X3.4-1968", terminal_charset::utf8},
        {"POSIX", "ANSI_X3.4-1968", terminal_charset::utf8},
        {"C.UTF-8", "UTF-8", terminal_charset::utf8},
        {"de_DE.UTF-8", "UTF-8", terminal_charset::utf8},
        {"de_DE", "ISO-8859-1", terminal_charset::latin1},
        {"de_DE@euro", "ISO-8859-15", terminal_charset::latin9},
        {"ru_RU.KOI8-R", "KOI8-R", terminal_charset::ascii},
        {"en_US.ANSI_X3.4-1968", "ANSI_X3.4-1968", terminal_charset::ascii},
    };
    for (const auto& [locale, codeset, charset] : cases)
        EXPECT_EQ(charset_of(locale, codeset), charset) << locale;
}

// The two Latin sets part at a few bytes. 0xA4 is U+00A4 in latin1 but the euro sign in latin9, so
// U+00A4 becomes a question mark there; likewise U+0152 takes 0xBC in latin9 and has no byte in
// latin1.
TEST(Encode, EachCharsetOrAQuestionMark) {
    using enum terminal_charset;
    const std::vector<std::tuple<char32_t, terminal_charset, std::string>> cases = {
        {U'A', utf8, "A"},                      {U'A', latin1, "A"},
        {U'A', latin9, "A"},                    {U'A', ascii, "A"},
        {U'\u00FC', utf8, "\xC3\xBC"},          {U'\u00FC', latin1, "\xFC"},
        {U'\u00FC', latin9, "\xFC"},            {U'\u00FC', ascii, "?"},
        {U'\u20AC', utf8, "\xE2\x82\xAC"},      {U'\u20AC', latin1, "?"},
        {U'\u20AC', latin9, "\xA4"},            {U'\u00A4', latin1, "\xA4"},
        {U'\u00A4', latin9, "?"},               {U'\u0152', latin9, "\xBC"},
        {U'\u0152', latin1, "?"},               {U'\u00BD', latin1, "\xBD"},
        {U'\u00BD', latin9, "?"},               {U'\u00FF', latin9, "\xFF"},
        {U'\u65E5', latin1, "?"},               {U'\U0001D11E', utf8, "\xF0\x9D\x84\x9E"},
    };
    for (const auto& [character, charset, bytes] : cases) {
        // Four bytes is the longest UTF-8 sequence, which U+1D11E fills completely. That leaves no
        // place for a terminator, so the string below is built from the length encode returns.
        char out[4];
        EXPECT_EQ(std::string(out, encode(character, charset, out)), bytes)
            << std::hex << static_cast<unsigned>(character) << " in set " << static_cast<int>(charset);
    }
}

}  // namespace
