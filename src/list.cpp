#include "list.h"

#include <cstring>

#include "encoding.h"

namespace {

constexpr char32_t end_of_text = 0xFFFFFFFF;

bool is_high_surrogate(int unit) { return unit >= 0xD800 && unit < 0xDC00; }
bool is_low_surrogate(int unit) { return unit >= 0xDC00 && unit < 0xE000; }

}  // namespace

list_reader::list_reader(std::FILE* list, bool text_mode) : list_(list), text_mode_(text_mode) {
    // The first bytes are read as they are: only they tell whether this is
    // a byte list, which is the only kind that text mode applies to.
    end_ = std::fread(block_, 1, sizeof block_, list_);
    at_end_ = end_ < sizeof block_;
    const std::string_view start(block_, end_);
    if (start.starts_with("\xFF\xFE")) {
        encoding_ = list_encoding::utf16le;
        begin_ = 2;
    } else if (start.starts_with("\xFE\xFF")) {
        encoding_ = list_encoding::utf16be;
        begin_ = 2;
    } else {
        if (text_mode_) {
            end_ = text_mode_reading_.translate(block_, end_, at_end_);
            at_end_ = at_end_ || text_mode_reading_.ended();
        }
        if (std::string_view(block_, end_).starts_with("\xEF\xBB\xBF"))
            begin_ = 3;
    }
}

// Moves what is left of the block to its front and reads more of the list
// behind it. False when the list has no more.
bool list_reader::fill() {
    if (at_end_)
        return false;
    std::memmove(block_, block_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    const std::span<char> room(block_ + end_, sizeof block_ - end_);
    std::size_t got;
    if (encoding_ == list_encoding::bytes && text_mode_) {
        got = text_mode_reading_.read(list_, room);
        at_end_ = got == 0;
    } else {
        got = std::fread(room.data(), 1, room.size(), list_);
        at_end_ = got < room.size();
    }
    end_ += got;
    return got > 0;
}

list_reader::status list_reader::next(list_line& line) {
    if (in_long_line_)
        skip_rest_of_line();
    const status read = encoding_ == list_encoding::bytes ? next_byte_line(line) : next_utf16_line(line);
    in_long_line_ = read == status::too_long;
    return read;
}

list_reader::status list_reader::next_byte_line(list_line& line) {
    std::size_t size = 0;
    bool named = true;  // no zero byte has ended the name yet
    bool begun = false;
    for (;;) {
        if (begin_ == end_ && !fill()) {
            if (!begun)
                return status::end;
            break;
        }
        begun = true;
        const std::string_view rest(block_ + begin_, end_ - begin_);
        const std::size_t line_feed = rest.find('\n');
        const std::string_view stretch = rest.substr(0, line_feed);
        if (named) {
            const std::size_t zero = stretch.find('\0');
            const std::string_view part = stretch.substr(0, zero);
            if (part.size() > longest_line - size) {
                const std::size_t fits = longest_line - size;
                std::memcpy(line_ + size, part.data(), fits);
                begin_ += fits;
                line = {{line_, longest_line}, line_kind::bytes};
                return status::too_long;
            }
            std::memcpy(line_ + size, part.data(), part.size());
            size += part.size();
            named = zero == std::string_view::npos;
        }
        begin_ += stretch.size();
        if (line_feed != std::string_view::npos) {
            ++begin_;
            break;
        }
    }
    line = {{line_, size}, line_kind::bytes};
    return status::line;
}

// The next UTF-16 unit, without taking it: `end_of_list`, or `half_unit` for
// an odd byte at the very end.
int list_reader::peek_unit() {
    while (end_ - begin_ < 2 && fill()) {
    }
    switch (end_ - begin_) {
    case 0:
        return end_of_list;
    case 1:
        return half_unit;
    }
    const int first = static_cast<unsigned char>(block_[begin_]);
    const int second = static_cast<unsigned char>(block_[begin_ + 1]);
    return encoding_ == list_encoding::utf16le ? first | second << 8 : first << 8 | second;
}

// Takes the next code point of a UTF-16 list; a unit that does not decode
// reads as U+FFFD and sets `broke`. `end_of_text` at the end of the list.
char32_t list_reader::next_code_point(bool& broke) {
    const int unit = peek_unit();
    if (unit == end_of_list)
        return end_of_text;
    if (unit == half_unit) {
        ++begin_;
        broke = true;
        return replacement_character;
    }
    begin_ += 2;
    if (is_high_surrogate(unit)) {
        if (const int low = peek_unit(); is_low_surrogate(low)) {
            begin_ += 2;
            return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
    }
    if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
        broke = true;
        return replacement_character;
    }
    return static_cast<char32_t>(unit);
}

list_reader::status list_reader::next_utf16_line(list_line& line) {
    std::size_t size = 0;
    bool named = true;  // no U+0000 has ended the name yet
    bool begun = false;
    bool broke = false;
    for (;;) {
        bool broke_here = false;
        const char32_t code_point = next_code_point(broke_here);
        if (code_point == end_of_text) {
            if (!begun)
                return status::end;
            break;
        }
        begun = true;
        if (code_point == U'\n') {
            if (named && size > 0 && line_[size - 1] == '\r')
                --size;
            break;
        }
        if (!named)
            continue;
        if (code_point == 0) {
            named = false;
            continue;
        }
        broke = broke || broke_here;
        char units[4];
        const std::size_t count = encode(code_point, units);
        if (count > longest_line - size) {
            held_back_ = code_point;
            line = {{line_, size}, broke ? line_kind::broken : line_kind::unicode};
            return status::too_long;
        }
        std::memcpy(line_ + size, units, count);
        size += count;
    }
    line = {{line_, size}, broke ? line_kind::broken : line_kind::unicode};
    return status::line;
}

std::string_view list_reader::more_of_line() {
    if (!in_long_line_)
        return {};
    if (encoding_ == list_encoding::bytes) {
        if (begin_ == end_ && !fill())
            return {};
        const std::string_view rest(block_ + begin_, end_ - begin_);
        const std::string_view piece = rest.substr(0, rest.find_first_of(std::string_view("\n\0", 2)));
        begin_ += piece.size();
        return piece;
    }
    // The line buffer is free again: its start has been shown.
    std::size_t size = 0;
    if (held_back_)
        size = encode(*held_back_, line_);
    held_back_.reset();
    while (size + 4 <= longest_line) {
        // The units that end the stretch are single ones: a look suffices.
        if (const int unit = peek_unit(); unit == end_of_list || unit == '\n' || unit == 0)
            break;
        bool broke = false;
        size += encode(next_code_point(broke), line_ + size);
    }
    if (size > 0 && line_[size - 1] == '\r' && peek_unit() == '\n')
        --size;  // as at the end of any line
    return {line_, size};
}

void list_reader::skip_rest_of_line() {
    in_long_line_ = false;
    held_back_.reset();
    if (encoding_ == list_encoding::bytes) {
        while (begin_ < end_ || fill()) {
            const void* line_feed = std::memchr(block_ + begin_, '\n', end_ - begin_);
            if (line_feed) {
                begin_ = static_cast<const char*>(line_feed) - block_ + 1;
                return;
            }
            begin_ = end_;
        }
        return;
    }
    bool broke = false;
    for (char32_t code_point; (code_point = next_code_point(broke)) != end_of_text && code_point != U'\n';) {
    }
}
