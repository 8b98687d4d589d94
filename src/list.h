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
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string_view>
#include <variant>

#include "encoding.h"
#include "text_mode.h"

// No system opens a longer name: Windows stops at 32767 UTF-16 units, Linux
// at 4095 bytes.
inline constexpr std::size_t longest_name = 32767;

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

enum class line_status {
    line,      // the line read is whole
    too_long,  // the line read is the start of a line too long to be a name
    end,       // the list has no more lines, or could not be read further
};

// The longest line kept whole, in bytes: every name that Windows can open
// fits, in UTF-8 as well.
inline constexpr std::size_t longest_line = 3 * longest_name;

// Reads what a pipe has now, up to `size` bytes, waiting only while it has
// nothing; 0 at its end, and `failed` set where the read failed. The system
// has it: the C library's reads wait until they have all they asked for.
using read_available_bytes = std::size_t (*)(std::FILE* list, char* to, std::size_t size, bool& failed);

// The list's bytes, read a block at a time: from a plain file, whole blocks;
// from a pipe (with `read_available`), what it has, so that each line is
// handed on as soon as its line feed has come, and whoever writes the list
// may wait for the tool to get on with it.
class list_blocks {
public:
    // Reads the first bytes as they are: only they tell whether text mode
    // applies.
    explicit list_blocks(std::FILE* list, read_available_bytes read_available = nullptr);

    // From here on, the bytes are Windows' text-mode reading of the list,
    // those of the first block included.
    void apply_text_mode();

    // What is read and not yet taken.
    std::string_view rest() const { return {block_ + begin_, end_ - begin_}; }
    void take(std::size_t count) { begin_ += count; }
    // Reads more of the list behind the rest. False when the list has no more.
    bool fill();

    bool read_failed() const { return failed_ || std::ferror(list_) != 0; }
    // How many bytes of the list have been read so far, as they are.
    std::uint64_t bytes_read() const { return bytes_read_; }

private:
    std::size_t read_raw(char* to, std::size_t wanted);

    std::FILE* list_;
    read_available_bytes read_available_;
    bool failed_ = false;
    std::uint64_t bytes_read_ = 0;
    std::optional<text_mode_reading> text_mode_;
    char block_[16 * 1024];
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    bool at_end_ = false;
};

// The lines of a list of bytes, each as it stands.
class byte_lines {
public:
    explicit byte_lines(list_blocks& blocks) : blocks_(blocks) {}
    line_status next(list_line& line);
    std::string_view more_of_line();
    void skip_rest_of_line();

private:
    list_blocks& blocks_;
    char line_[longest_line];
};

// The lines of a UTF-16 list, as UTF-8. A CR before the line feed is dropped.
class utf16_lines {
public:
    utf16_lines(list_blocks& blocks, byte_order order) : blocks_(blocks), order_(order) {}
    line_status next(list_line& line);
    std::string_view more_of_line();
    void skip_rest_of_line();

private:
    static constexpr char32_t end_of_list = 0xFFFFFFFF;
    // What is read of the list ahead, enough for the next code point.
    std::string_view units_ahead();
    // The next code point, taken or only looked at.
    char32_t next_code_point(bool& broken);
    char32_t peek_code_point();

    list_blocks& blocks_;
    byte_order order_;
    char line_[longest_line + 4];
    // A too long line: the code point that no longer fitted.
    std::optional<char32_t> held_back_;
};

class list_reader {
public:
    using status = line_status;
    static constexpr std::size_t longest_line = ::longest_line;

    // Reads `list` from its current position, which is its start. With
    // `text_mode`, a byte list is read as Windows' text mode reads it. With
    // `read_available`, it is read as its bytes arrive (a pipe).
    list_reader(std::FILE* list, bool text_mode, read_available_bytes read_available = nullptr);

    // The next line, without its line feed. A zero byte (U+0000) ends the
    // name as it ends any C string: the rest of that line is passed over.
    // A last line that a failing read cut short is no line: the list ends
    // before it, and read_failed() tells.
    status next(list_line& line);

    // After a line that was too long: the next stretch of its rest, in the
    // same form as its start, up to the line feed or a zero byte; empty at
    // the end of the line. The next call of `next` passes over what is left.
    std::string_view more_of_line();

    bool read_failed() const { return blocks_.read_failed(); }
    std::uint64_t bytes_read() const { return blocks_.bytes_read(); }

private:
    using line_source = std::variant<byte_lines, utf16_lines>;
    static line_source source_for(list_blocks& blocks, bool text_mode);

    list_blocks blocks_;
    line_source lines_;
    // A line too long to keep whole is being shown.
    bool in_long_line_ = false;
};
