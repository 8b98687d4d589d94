/*
 * Turns bytes in UTF-8, UTF-16 or one of two single-byte code pages into code points, and code
 * points into UTF-8. Each decoder reads at the caller's position, which must lie inside the text,
 * and moves it on by at least one byte even over broken input, so a loop over the text ends. The
 * UTF-8 check and the UTF-8 decoder measure sequences with the same function and so agree on what
 * is well formed. Nothing is kept between calls.
 */
#include "encoding.h"

namespace {

// The upper halves of the two Windows code pages that German lists come in
// when they are not Unicode: Windows-1252 (ANSI, from old editors) and 850
// (OEM, from cmd's `dir /b`). The five bytes that 1252 leaves undefined read
// as the control characters of the same number, as Windows reads them.
constexpr char16_t windows_1252_upper[128] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
    0x00A0, 0x00A1, 0x00A2, 0x00A3, 0x00A4, 0x00A5, 0x00A6, 0x00A7,
    0x00A8, 0x00A9, 0x00AA, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x00AF,
    0x00B0, 0x00B1, 0x00B2, 0x00B3, 0x00B4, 0x00B5, 0x00B6, 0x00B7,
    0x00B8, 0x00B9, 0x00BA, 0x00BB, 0x00BC, 0x00BD, 0x00BE, 0x00BF,
    0x00C0, 0x00C1, 0x00C2, 0x00C3, 0x00C4, 0x00C5, 0x00C6, 0x00C7,
    0x00C8, 0x00C9, 0x00CA, 0x00CB, 0x00CC, 0x00CD, 0x00CE, 0x00CF,
    0x00D0, 0x00D1, 0x00D2, 0x00D3, 0x00D4, 0x00D5, 0x00D6, 0x00D7,
    0x00D8, 0x00D9, 0x00DA, 0x00DB, 0x00DC, 0x00DD, 0x00DE, 0x00DF,
    0x00E0, 0x00E1, 0x00E2, 0x00E3, 0x00E4, 0x00E5, 0x00E6, 0x00E7,
    0x00E8, 0x00E9, 0x00EA, 0x00EB, 0x00EC, 0x00ED, 0x00EE, 0x00EF,
    0x00F0, 0x00F1, 0x00F2, 0x00F3, 0x00F4, 0x00F5, 0x00F6, 0x00F7,
    0x00F8, 0x00F9, 0x00FA, 0x00FB, 0x00FC, 0x00FD, 0x00FE, 0x00FF,
};

constexpr char16_t cp850_upper[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00F8, 0x00A3, 0x00D8, 0x00D7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x00AE, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x00C1, 0x00C2, 0x00C0,
    0x00A9, 0x2563, 0x2551, 0x2557, 0x255D, 0x00A2, 0x00A5, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x00E3, 0x00C3,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x00A4,
    0x00F0, 0x00D0, 0x00CA, 0x00CB, 0x00C8, 0x0131, 0x00CD, 0x00CE,
    0x00CF, 0x2518, 0x250C, 0x2588, 0x2584, 0x00A6, 0x00CC, 0x2580,
    0x00D3, 0x00DF, 0x00D4, 0x00D2, 0x00F5, 0x00D5, 0x00B5, 0x00FE,
    0x00DE, 0x00DA, 0x00DB, 0x00D9, 0x00FD, 0x00DD, 0x00AF, 0x00B4,
    0x00AD, 0x00B1, 0x2017, 0x00BE, 0x00B6, 0x00A7, 0x00F7, 0x00B8,
    0x00B0, 0x00A8, 0x00B7, 0x00B9, 0x00B3, 0x00B2, 0x25A0, 0x00A0,
};

// The array's fixed size of 128 keeps every index in bounds, since the highest byte, 0xFF, gives
// entry 127.
char32_t decode_single_byte(const char16_t (&upper)[128], std::string_view text, std::size_t& at) {
    // Where char is signed, a byte such as 0xE4 would be negative without the cast, pass as below
    // 0x80 and miss the table.
    const auto byte = static_cast<unsigned char>(text[at++]);
    return byte < 0x80 ? byte : upper[byte - 0x80];
}

bool is_high_surrogate(char32_t unit) { return unit >= 0xD800 && unit < 0xDC00; }
bool is_low_surrogate(char32_t unit) { return unit >= 0xDC00 && unit < 0xE000; }

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed UTF-8 sequence at `text[at]`, or 0.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
    // Past the end this gives 0, which no check below accepts as a continuation byte, so a
    // sequence cut off by the end of the text fails without a length test of its own.
    const auto byte = [&](std::size_t i) {
        return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0;
    };
    const unsigned char lead = byte(0);
    if (lead < 0x80)
        return 1;
    // The second byte's range narrows for some lead bytes: that is what rules
    // out overlong forms, surrogates and code points past U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;
    std::size_t length;
    // 0xC0 and 0xC1 are left out because they could only begin overlong forms of values below
    // 0x80.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 9F BF would be 0x7FF, which fits in two bytes.
        if (lead == 0xE0)
            low = 0xA0;
        // ED A0 80 would be 0xD800, the first surrogate.
        if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        // F0 8F BF BF would be 0xFFFF, which fits in three bytes.
        if (lead == 0xF0)
            low = 0x90;
        // F4 90 80 80 would be 0x110000, one past the last code point.
        if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    if (byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; ++i)
        if (!is_continuation(byte(i)))
            return 0;
    return length;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t length = utf8_sequence_length(text, at);
        if (length == 0)
            return false;
        at += length;
    }
    return true;
}

char32_t decode_utf8(std::string_view text, std::size_t& at) {
    const std::size_t length = utf8_sequence_length(text, at);
    if (length == 0) {
        // Skipping a single byte keeps a good character behind a broken one: C3 41 reads as
        // U+FFFD, then as A.
        ++at;
        return replacement_character;
    }
    const auto lead = static_cast<unsigned char>(text[at]);
    // The shift leaves the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. ASCII
    // must bypass it, as 0x3F would drop a bit. C3 A4 gives 3, then 3 << 6 | 0x24, which is 0xE4.
    char32_t code_point = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i)
        code_point = code_point << 6 | (static_cast<unsigned char>(text[at + i]) & 0x3F);
    at += length;
    return code_point;
}

char32_t decode_windows_1252(std::string_view text, std::size_t& at) {
    return decode_single_byte(windows_1252_upper, text, at);
}

char32_t decode_cp850(std::string_view text, std::size_t& at) {
    return decode_single_byte(cp850_upper, text, at);
}

char32_t decode_utf16(std::string_view text, std::size_t& at, byte_order order, bool& broken) {
    const auto unit_at = [&](std::size_t place) -> char32_t {
        const char32_t first = static_cast<unsigned char>(text[place]);
        const char32_t second = static_cast<unsigned char>(text[place + 1]);
        return order == byte_order::little_endian ? first | second << 8 : first << 8 | second;
    };
    if (text.size() - at < 2) {
        ++at;
        broken = true;
        return replacement_character;
    }
    const char32_t unit = unit_at(at);
    at += 2;
    // The size test must come first, as unit_at reads two bytes unchecked. When the next unit is
    // no low surrogate, `at` stays before it, so it is decoded by the next call.
    if (is_high_surrogate(unit) && text.size() - at >= 2) {
        if (const char32_t low = unit_at(at); is_low_surrogate(low)) {
            at += 2;
            // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is
            // 0x1F600.
            return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
    }
    if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
        broken = true;
        return replacement_character;
    }
    return unit;
}

// The value is not checked: the decoders above return neither surrogates nor anything past
// U+10FFFF.
std::size_t encode(char32_t code_point, char* out) {
    const auto put = [&](std::size_t i, char32_t bits) { out[i] = static_cast<char>(bits); };
    if (code_point < 0x80) {
        put(0, code_point);
        return 1;
    }
    if (code_point < 0x800) {
        put(0, 0xC0 | code_point >> 6);
        put(1, 0x80 | (code_point & 0x3F));
        return 2;
    }
    if (code_point < 0x10000) {
        // 0x20AC becomes E2 82 AC, from its upper 4, middle 6 and lower 6 bits.
        put(0, 0xE0 | code_point >> 12);
        put(1, 0x80 | (code_point >> 6 & 0x3F));
        put(2, 0x80 | (code_point & 0x3F));
        return 3;
    }
    put(0, 0xF0 | code_point >> 18);
    put(1, 0x80 | (code_point >> 12 & 0x3F));
    put(2, 0x80 | (code_point >> 6 & 0x3F));
    put(3, 0x80 | (code_point & 0x3F));
    return 4;
}
