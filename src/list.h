#pragma once

// Reads the list: one page name a line, in whichever encoding the tool that
// wrote the list used. Its first bytes tell: FF FE is UTF-16 LE and FE FF
// UTF-16 BE (PowerShell), EF BB BF a UTF-8 byte order mark, which is dropped
// (editors); anything else is a list of bytes (Notepad's UTF-8, cmd's OEM
// code page, old editors' ANSI code page), whose lines are read as they stand.
//
// Memory is fixed: the list is read in blocks, and a line longer than any
// file name can be is cut off where the line buffer ends.

#include <cstddef>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>

#include "text_mode.h"

enum class list_encoding { bytes, utf16le, utf16be };

// What a line of the list holds.
enum class line_kind {
    bytes,    // a byte list's line, as it stands
    unicode,  // a UTF-16 list's line, as UTF-8
    broken,   // a UTF-16 list's line that does not decode: U+FFFD where it broke
};

struct list_line {
    std::string_view text;
    line_kind kind = line_kind::bytes;
};

class list_reader {
public:
    // The longest line kept whole, in bytes: every name that Windows can open
    // (32767 UTF-16 units) fits, in UTF-8 as well.
    static constexpr std::size_t longest_line = 3 * 32767;

    // Reads `list` from its current position, which is its start. With
    // `text_mode`, a byte list is read as Windows' text mode reads it.
    list_reader(std::FILE* list, bool text_mode);

    enum class status {
        line,      // `line` holds the next line
        too_long,  // `line` holds the start of a line too long to be a name
        end,       // the list has no more lines, or could not be read further
    };

    // The next line, without its line feed. A zero byte (U+0000) ends the
    // name as it ends any C string: the rest of that line is passed over. In
    // a UTF-16 list, a CR before the line feed is dropped as well.
    status next(list_line& line);

    // After a line that was too long: the next stretch of its rest, in the
    // same form as its start, up to the line feed or a zero byte; empty at
    // the end of the line. The next call of `next` passes over what is left.
    std::string_view more_of_line();

    bool read_failed() const { return std::ferror(list_) != 0; }

private:
    static constexpr int end_of_list = -1;
    static constexpr int half_unit = 0x10000;  // an odd byte at the very end

    bool fill();
    void skip_rest_of_line();
    status next_byte_line(list_line& line);
    status next_utf16_line(list_line& line);
    int peek_unit();
    char32_t next_code_point(bool& broke);

    std::FILE* list_;
    list_encoding encoding_ = list_encoding::bytes;
    bool text_mode_;
    text_mode_reading text_mode_reading_;

    char block_[16 * 1024];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool at_end_ = false;

    char line_[longest_line + 4];
    // A line too long to keep whole is being shown.
    bool in_long_line_ = false;
    // A too long UTF-16 line: the code point that no longer fitted.
    std::optional<char32_t> held_back_;
};
