/*
 * Cuts a list into lines in three layers. list_blocks holds one block of raw or text-mode bytes;
 * byte_lines and utf16_lines look at its rest, take what they have used and ask for a refill when
 * it runs short; list_reader picks one of the two from the first bytes and passes its calls on.
 * The text handed out points into a line buffer or the block itself, so it holds only until the
 * next read. After a too_long line, its rest can be fetched piece by piece, and whatever is left
 * is skipped before the next line is read.
 */
#include "list.h"

#include <cstring>

// The blocks
// ----------

namespace {

// Whether `start` may be the first bytes of a byte order mark, and more of
// the list must be read to tell.
bool may_begin_byte_order_mark(std::string_view start) {
    // Only a proper prefix counts: EF BB could still become EF BB BF, while a whole mark or a
    // first byte such as 'a' settles the matter. An empty start is a prefix of every mark.
    for (const std::string_view mark : {"\xFF\xFE", "\xFE\xFF", "\xEF\xBB\xBF"})
        if (start.size() < mark.size() && mark.starts_with(start))
            return true;
    return false;
}

}  // namespace

list_blocks::list_blocks(std::FILE* list, read_available_bytes read_available)
    : list_(list), read_available_(read_available) {
    if (!read_available_) {
        end_ = read_raw(block_, sizeof block_);
        at_end_ = end_ < sizeof block_;
        return;
    }
    // A pipe may deliver a mark one byte at a time, so reading goes on while the bytes so far
    // leave it open, and no longer, as another read could wait for the writer.
    do {
        const std::size_t got = read_raw(block_ + end_, sizeof block_ - end_);
        end_ += got;
        at_end_ = got == 0;
    } while (!at_end_ && may_begin_byte_order_mark({block_, end_}));
}

std::size_t list_blocks::read_raw(char* to, std::size_t wanted) {
    const std::size_t got = read_available_ ? read_available_(list_, to, wanted, failed_)
                                            : std::fread(to, 1, wanted, list_);
    bytes_read_ += got;
    return got;
}

void list_blocks::apply_text_mode() {
    text_mode_.emplace();
    end_ = begin_ + text_mode_->translate(block_ + begin_, end_ - begin_, at_end_);
    at_end_ = at_end_ || text_mode_->ended();
}

bool list_blocks::fill() {
    if (at_end_)
        return false;
    // The rest moves to the front, so a view got from rest() before a fill must be fetched again
    // after it. The callers leave at most three bytes here, so there is always room behind them;
    // with none, a read of 0 bytes would pass for the end.
    std::memmove(block_, block_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    const std::span<char> room(block_ + end_, sizeof block_ - end_);
    std::size_t got;
    if (text_mode_) {
        got = text_mode_->read([this](char* to, std::size_t wanted) { return read_raw(to, wanted); }, room,
                               !read_available_);
        at_end_ = got == 0;
    } else {
        got = read_raw(room.data(), room.size());
        // fread comes back short only at the end or on an error, but a pipe's short count just
        // means that no more has arrived yet.
        at_end_ = read_available_ ? got == 0 : got < room.size();
    }
    end_ += got;
    return got > 0;
}

// A list of bytes
// ---------------

line_status byte_lines::next(list_line& line) {
    std::size_t size = 0;
    bool named = true;  // no zero byte has ended the name yet
    bool begun = false;
    for (;;) {
        if (blocks_.rest().empty() && !blocks_.fill()) {
            // A last line without a line feed still counts, even an empty name before a zero byte,
            // unless a failed read may have cut it short.
            if (!begun || blocks_.read_failed())
                return line_status::end;
            break;
        }
        begun = true;
        const std::string_view rest = blocks_.rest();
        const std::size_t line_feed = rest.find('\n');
        const std::string_view stretch = rest.substr(0, line_feed);
        if (named) {
            const std::size_t zero = stretch.find('\0');
            const std::string_view part = stretch.substr(0, zero);
            // Subtracting keeps the comparison from overflowing, as size never exceeds
            // longest_line (98301). With 98000 bytes kept and a part of 500, 301 are copied and
            // taken, and the other 199 stay in the block for more_of_line.
            if (part.size() > longest_line - size) {
                const std::size_t fits = longest_line - size;
                std::memcpy(line_ + size, part.data(), fits);
                blocks_.take(fits);
                line = {{line_, longest_line}, line_kind::bytes};
                return line_status::too_long;
            }
            std::memcpy(line_ + size, part.data(), part.size());
            size += part.size();
            named = zero == std::string_view::npos;
        }
        // Takes the zero byte and what follows it too, though only the part before it was copied.
        blocks_.take(stretch.size());
        if (line_feed != std::string_view::npos) {
            blocks_.take(1);
            break;
        }
    }
    line = {{line_, size}, line_kind::bytes};
    return line_status::line;
}

std::string_view byte_lines::more_of_line() {
    if (blocks_.rest().empty() && !blocks_.fill())
        return {};
    const std::string_view rest = blocks_.rest();
    // The length 2 is given because the zero would otherwise end the set of characters. The line
    // feed or zero found is not taken, so further calls stay empty until skip_rest_of_line passes
    // it.
    const std::string_view piece = rest.substr(0, rest.find_first_of(std::string_view("\n\0", 2)));
    blocks_.take(piece.size());
    return piece;
}

void byte_lines::skip_rest_of_line() {
    while (!blocks_.rest().empty() || blocks_.fill()) {
        const std::string_view rest = blocks_.rest();
        const std::size_t line_feed = rest.find('\n');
        if (line_feed != std::string_view::npos) {
            blocks_.take(line_feed + 1);
            return;
        }
        blocks_.take(rest.size());
    }
}

// A UTF-16 list
// -------------

std::string_view utf16_lines::units_ahead() {
    // A unit, and where it begins a surrogate pair, the pair, unless the
    // list ends sooner: no more, or a line whose writer waits would wait.
    std::size_t wanted = 2;
    while (blocks_.rest().size() < wanted && blocks_.fill()) {
    }
    const std::string_view units = blocks_.rest();
    if (units.size() >= 2) {
        // The high byte tells a surrogate: D83D is stored as 3D D8 in little-endian order, so
        // units[1] is D8 and four bytes are wanted.
        const auto high = static_cast<unsigned char>(units[order_ == byte_order::little_endian ? 1 : 0]);
        if (high >= 0xD8 && high <= 0xDB)
            wanted = 4;
    }
    while (blocks_.rest().size() < wanted && blocks_.fill()) {
    }
    return blocks_.rest();
}

char32_t utf16_lines::peek_code_point() {
    const std::string_view units = units_ahead();
    std::size_t at = 0;
    bool broken = false;
    // Decoding moves only the local `at`, so the same code point is still there for
    // next_code_point, which reports any break in it.
    return units.empty() ? end_of_list : decode_utf16(units, at, order_, broken);
}

char32_t utf16_lines::next_code_point(bool& broken) {
    const std::string_view units = units_ahead();
    if (units.empty())
        return end_of_list;
    std::size_t at = 0;
    const char32_t code_point = decode_utf16(units, at, order_, broken);
    blocks_.take(at);
    return code_point;
}

line_status utf16_lines::next(list_line& line) {
    std::size_t size = 0;
    bool named = true;  // no U+0000 has ended the name yet
    bool begun = false;
    bool broke = false;
    for (;;) {
        bool broke_here = false;
        const char32_t code_point = next_code_point(broke_here);
        if (code_point == end_of_list) {
            if (!begun || blocks_.read_failed())
                return line_status::end;
            break;
        }
        begun = true;
        if (code_point == U'\n') {
            // Once a U+0000 has ended the name, nothing more is stored, so a CR at its end then
            // belongs to the name and stays.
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
            // This code point is already taken from the blocks and would be lost to more_of_line
            // if it were not kept here.
            held_back_ = code_point;
            line = {{line_, size}, broke ? line_kind::broken : line_kind::unicode};
            return line_status::too_long;
        }
        std::memcpy(line_ + size, units, count);
        size += count;
    }
    line = {{line_, size}, broke ? line_kind::broken : line_kind::unicode};
    return line_status::line;
}

std::string_view utf16_lines::more_of_line() {
    // The line buffer is free again: its start has been shown.
    std::size_t size = 0;
    if (held_back_)
        size = encode(*held_back_, line_);
    held_back_.reset();
    // One code point takes up to four bytes in UTF-8, so the loop stops while four still fit.
    while (size + 4 <= longest_line) {
        if (const char32_t next = peek_code_point(); next == end_of_list || next == U'\n' || next == 0)
            break;
        bool broken = false;
        size += encode(next_code_point(broken), line_ + size);
    }
    // Peeking also covers a piece that ended because the buffer was full, with the line feed still
    // to come.
    if (size > 0 && line_[size - 1] == '\r' && peek_code_point() == U'\n')
        --size;  // as at the end of any line
    return {line_, size};
}

void utf16_lines::skip_rest_of_line() {
    held_back_.reset();
    bool broken = false;
    for (char32_t code_point; (code_point = next_code_point(broken)) != end_of_list && code_point != U'\n';) {
    }
}

// The reader
// ----------

list_reader::line_source list_reader::source_for(list_blocks& blocks, bool text_mode) {
    const std::string_view start = blocks.rest();
    if (start.starts_with("\xFF\xFE")) {
        blocks.take(2);
        return line_source(std::in_place_type<utf16_lines>, blocks, byte_order::little_endian);
    }
    if (start.starts_with("\xFE\xFF")) {
        blocks.take(2);
        return line_source(std::in_place_type<utf16_lines>, blocks, byte_order::big_endian);
    }
    // Text mode applies to a byte list only.
    if (text_mode)
        blocks.apply_text_mode();
    // Looks at rest() afresh, since text mode may have changed the bytes and their number.
    if (blocks.rest().starts_with("\xEF\xBB\xBF"))
        blocks.take(3);
    return line_source(std::in_place_type<byte_lines>, blocks);
}

// The line source keeps a reference to blocks_ and reads its first bytes while being built, so
// blocks_ must be initialised first.
list_reader::list_reader(std::FILE* list, bool text_mode, read_available_bytes read_available)
    : blocks_(list, read_available), lines_(source_for(blocks_, text_mode)) {}

list_reader::status list_reader::next(list_line& line) {
    return std::visit(
        [&](auto& lines) {
            if (in_long_line_)
                lines.skip_rest_of_line();
            const status read = lines.next(line);
            in_long_line_ = read == status::too_long;
            return read;
        },
        lines_);
}

std::string_view list_reader::more_of_line() {
    // Without this check, a call after a whole line would eat into the next one.
    if (!in_long_line_)
        return {};
    return std::visit([](auto& lines) { return lines.more_of_line(); }, lines_);
}
