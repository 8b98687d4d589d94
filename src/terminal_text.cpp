#include "terminal_text.h"

#include <array>
#include <utility>

#include "encoding.h"

bool acts_on_terminal(char32_t character) {
    if (character < 0x20 || (character >= 0x7F && character <= 0x9F))
        return true;
    switch (character) {
    case 0x061C:  // Arabic letter mark
    case 0x200E:  // left-to-right mark
    case 0x200F:  // right-to-left mark
        return true;
    default:
        // Embeddings, overrides and their end (U+202A to U+202E); isolates
        // and their end (U+2066 to U+2069).
        return (character >= 0x202A && character <= 0x202E) || (character >= 0x2066 && character <= 0x2069);
    }
}

std::string_view stand_in(char32_t character, char (&room)[longest_stand_in]) {
    switch (character) {
    case '\t':
        return "\\t";
    case '\n':
        return "\\n";
    case '\r':
        return "\\r";
    }
    constexpr char hex[] = "0123456789abcdef";
    const std::size_t digits = character < 0x80 ? 2 : 4;
    room[0] = '\\';
    room[1] = digits == 2 ? 'x' : 'u';
    for (std::size_t i = 0; i < digits; ++i)
        room[2 + i] = hex[(character >> (4 * (digits - 1 - i))) & 0xF];
    return {room, 2 + digits};
}

terminal_charset charset_of(std::string_view locale_name, std::string_view codeset) {
    if (locale_name == "C" || locale_name == "POSIX" || codeset == "UTF-8")
        return terminal_charset::utf8;
    if (codeset == "ISO-8859-1")
        return terminal_charset::latin1;
    if (codeset == "ISO-8859-15")
        return terminal_charset::latin9;
    return terminal_charset::ascii;
}

namespace {

// Where ISO-8859-15 differs from ISO-8859-1: the euro sign and seven letters
// in place of eight symbols.
constexpr std::array<std::pair<char32_t, unsigned char>, 8> latin9_letters = {{
    {U'\u20AC', 0xA4}, {U'\u0160', 0xA6}, {U'\u0161', 0xA8}, {U'\u017D', 0xB4},
    {U'\u017E', 0xB8}, {U'\u0152', 0xBC}, {U'\u0153', 0xBD}, {U'\u0178', 0xBE},
}};

char latin9_byte(char32_t character) {
    for (const auto& [letter, byte] : latin9_letters) {
        if (letter == character)
            return static_cast<char>(byte);
        if (byte == character)  // the symbol that the letter took the place of
            return '?';
    }
    return character <= 0xFF ? static_cast<char>(character) : '?';
}

}  // namespace

std::size_t encode(char32_t character, terminal_charset charset, char* out) {
    switch (charset) {
    case terminal_charset::utf8:
        return encode(character, out);
    case terminal_charset::latin1:
        *out = character <= 0xFF ? static_cast<char>(character) : '?';
        return 1;
    case terminal_charset::latin9:
        *out = latin9_byte(character);
        return 1;
    case terminal_charset::ascii:
        break;
    }
    *out = character < 0x80 ? static_cast<char>(character) : '?';
    return 1;
}
