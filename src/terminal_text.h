#pragma once

// What a terminal is given to show. A name comes from the list, and whoever
// wrote the list chose its every character: shown as it stands, a control
// character or an escape sequence in it would move the cursor, clear the
// screen, recolour the text or retitle the window, and a bidi control would
// reorder what the message says. Each of those shows as a visible stand-in
// instead; every other character of a name shows as itself.

#include <cstddef>
#include <string_view>

// C0 controls, DEL, C1 controls and the bidi controls (U+061C, U+200E,
// U+200F, U+202A to U+202E, U+2066 to U+2069).
bool acts_on_terminal(char32_t character);

// The stand-in for a character that acts on a terminal, in ASCII: \t, \n and
// \r for those three; \x and two hex digits for the other C0 controls and
// DEL (\x1b); \u and four hex digits for the C1 and bidi controls (\u009b,
// \u202e).
inline constexpr std::size_t longest_stand_in = 6;
std::string_view stand_in(char32_t character, char (&room)[longest_stand_in]);

// The character sets a Linux terminal may take, by its locale.
enum class terminal_charset { utf8, latin1, latin9, ascii };

// The C and POSIX locales say ASCII, but stand where no locale was chosen,
// under which terminals are all but always UTF-8: they are taken as UTF-8.
// ISO-8859-1 and -15 are what they say; any other character set gets ASCII.
terminal_charset charset_of(std::string_view locale_name, std::string_view codeset);

// `character` in `charset` at `out` (up to 4 bytes); a character that the
// set has not shows as '?'. Returns the bytes written.
std::size_t encode(char32_t character, terminal_charset charset, char* out);
