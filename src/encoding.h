#pragma once

// The character encodings that the names in a list come in, read one code
// point at a time and written as UTF-8 or UTF-16, into the caller's bounded
// buffers: nothing here allocates.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

inline constexpr char32_t replacement_character = U'\uFFFD';

// Strict UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_valid_utf8(std::string_view text);

// Each decoder takes the code point that starts at `text[at]` and moves `at`
// past it. A broken UTF-8 sequence reads as U+FFFD, one byte at a time.
char32_t decode_utf8(std::string_view text, std::size_t& at);
char32_t decode_windows_1252(std::string_view text, std::size_t& at);
char32_t decode_cp850(std::string_view text, std::size_t& at);

using decoder = char32_t (*)(std::string_view, std::size_t&);

// UTF-16 from bytes, as a list holds it. Takes the code point whose units
// start at `text[at]` and moves `at` past them. A surrogate that is not one
// of a pair, or an odd byte at the end of `text`, reads as U+FFFD and sets
// `broken`: unlike a U+FFFD in the text, it stands for nothing. The caller
// hands over enough bytes for a pair unless the text ends sooner.
enum class byte_order { little_endian, big_endian };
char32_t decode_utf16(std::string_view text, std::size_t& at, byte_order order, bool& broken);

// Writes `code_point` at `out`: as UTF-8 into bytes (up to 4 of them), as
// UTF-16 into two-byte units (char16_t, and Windows' wchar_t; up to 2).
// Returns the units written.
std::size_t encode(char32_t code_point, char* out);

template <typename Unit>
    requires(sizeof(Unit) == 2)
std::size_t encode(char32_t code_point, Unit* out) {
    if (code_point < 0x10000) {
        out[0] = static_cast<Unit>(code_point);
        return 1;
    }
    code_point -= 0x10000;
    out[0] = static_cast<Unit>(0xD800 + (code_point >> 10));
    out[1] = static_cast<Unit>(0xDC00 + (code_point & 0x3FF));
    return 2;
}

// `text`, decoded by `decode`, encoded into `out`. The length in units, or
// nothing when it does not fit.
template <typename Unit>
std::optional<std::size_t> transcode(std::string_view text, decoder decode, std::span<Unit> out) {
    constexpr std::size_t longest_code_point = 4 / sizeof(Unit);
    std::size_t size = 0;
    for (std::size_t at = 0; at < text.size();) {
        Unit units[longest_code_point];
        const std::size_t count = encode(decode(text, at), units);
        if (out.size() - size < count)
            return std::nullopt;
        for (std::size_t i = 0; i < count; ++i)
            out[size++] = units[i];
    }
    return size;
}
