#include "body.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "stream_sink.h"
#include "text_mode.h"

#ifdef __SSE2__
#include <emmintrin.h>
#endif

// What counts as the body
// -----------------------
// A page is judged the way a line reader with a 1000-byte buffer (fgets) sees
// it: as pieces of at most 999 bytes. A piece ends after a line feed, or after
// 999 bytes of a longer line, so a long line is cut every 999 bytes counted
// from its start. Every piece is judged on its own:
//
//  * A marker counts only when it lies wholly inside one piece; a marker that
//    straddles a piece border is not seen.
//  * A zero byte ends what is searched and copied of its piece; the rest of
//    that piece is neither searched nor copied.
//  * The piece holding the first "<body" is dropped, and everything before it.
//    The pieces after it are copied, up to the first piece holding "</body",
//    which is dropped; the rest of the page is not read. So the later pieces
//    of a long start-marker line are copied, and the text around either
//    marker on its own piece is lost.
//
// Going piece by piece is slow, so the page is read in large blocks and
// searched only for the bytes that can change the outcome: a zero byte, or a
// place where the marker stands. Between two such places every piece is
// copied whole, which is the same as copying the bytes as they are. Piece
// borders are worked out only around such a place.

namespace {

constexpr std::size_t piece_size = 999;

struct block_reader {
    page_source* page;
    // The page's first bytes, read already; `page` stands behind them.
    std::string_view first;
    // The two blocks, `block` the one read and searched now.
    std::span<char> blocks[2];
    std::span<char> block;
    // Windows' text-mode rules, or none: the bytes as they are.
    text_mode_reading* text_mode;
    // The bytes of the page still to be read, at most.
    std::uint64_t left;
    // The source gave fewer bytes than asked: it has no more, and is not
    // asked again (in text mode, a read at its end would cost a call for
    // nothing).
    bool source_ended = false;
    // Bytes before `begin` are done with; `begin` is always a piece border.
    std::size_t begin = 0;
    std::size_t end = 0;
    // The page has no more bytes: end of file, or a read error.
    bool at_end = false;
    // What piece_start has seen: `line_start` is a piece border, and no line
    // feed stands between it and `looked_at`. Without this, every hit in a
    // long line would look back over the whole line again. Between two moves
    // of `begin`, piece_start is asked about places further on only.
    std::size_t line_start = 0;
    std::size_t looked_at = 0;

    const char* data() const { return block.data(); }
};

void move_begin(block_reader& r, std::size_t border) {
    r.begin = r.line_start = r.looked_at = border;
}

// Reads up to `wanted` bytes of the page to `to`, never past what is left.
std::size_t read_page(block_reader& r, char* to, std::size_t wanted) {
    const std::size_t given = std::min(wanted, r.first.size());
    if (given > 0)
        std::memcpy(to, r.first.data(), given);
    r.first.remove_prefix(given);
    const auto allowed = static_cast<std::size_t>(std::min<std::uint64_t>(wanted - given, r.left));
    const std::size_t got = allowed > 0 && !r.source_ended ? r.page->read(to + given, allowed) : 0;
    r.source_ended = got < allowed;
    r.left -= got;
    return given + got;
}

// Moves the unfinished bytes to the front of the other block, which is then
// the one read and searched.
void switch_blocks(block_reader& r) {
    std::span<char> next = r.block.data() == r.blocks[0].data() ? r.blocks[1] : r.blocks[0];
    std::memcpy(next.data(), r.block.data() + r.begin, r.end - r.begin);
    r.block = next;
    r.end -= r.begin;
    move_begin(r, 0);
}

// Moves the unfinished bytes to the front of a block and reads more behind
// them, so that every hit before `end - piece_size` has its whole piece in the
// block. Reading only when the block is at most half full keeps reads large.
void refill(block_reader& r) {
    if (r.at_end || r.end - r.begin >= r.block.size() / 2)
        return;
    switch_blocks(r);
    if (r.text_mode) {
        // Room for a held CR and the byte after it.
        const auto read_raw = [&r](char* to, std::size_t wanted) { return read_page(r, to, wanted); };
        while (!r.at_end && r.block.size() - r.end >= 2) {
            const std::size_t got = r.text_mode->read(read_raw, r.block.subspan(r.end));
            r.end += got;
            r.at_end = got == 0;
        }
        return;
    }
    while (!r.at_end && r.end < r.block.size()) {
        const std::size_t wanted = r.block.size() - r.end;
        const std::size_t got = read_page(r, r.block.data() + r.end, wanted);
        r.end += got;
        // Fewer than asked for: the end of the page, or a failed read.
        r.at_end = got < wanted;
    }
}

// The first place in [from, limit) that holds a zero byte, or the start of
// `marker` wholly before `end`; `limit` when there is none.
std::size_t next_hit(const char* data, std::size_t from, std::size_t limit, std::size_t end,
                     std::string_view marker) {
    const auto is_hit = [&](std::size_t at) {
        return data[at] == '\0' ||
               (data[at] == marker.front() && at + marker.size() <= end &&
                std::memcmp(data + at, marker.data(), marker.size()) == 0);
    };
    std::size_t at = from;
#ifdef __SSE2__
    // Sixty-four places at a time. A place is worth a full comparison when it
    // holds a zero byte, or the marker's first byte with the marker's last
    // byte at the right distance: '<' alone is far too common in HTML, the
    // pair is rare. At such a place, and only there, the smaller of its byte
    // and the bits in which its pair differs from the marker's is zero: one
    // test for zero then tells for sixty-four places, and few registers are
    // needed (a 32-bit build has eight).
    const std::size_t last_offset = marker.size() - 1;
    const __m128i zero = _mm_setzero_si128();
    const __m128i first = _mm_set1_epi8(marker.front());
    const __m128i last = _mm_set1_epi8(marker.back());
    const auto worth = [&](std::size_t place) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + place));
        const __m128i there =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + place + last_offset));
        return _mm_min_epu8(here, _mm_or_si128(_mm_xor_si128(here, first), _mm_xor_si128(there, last)));
    };
    const auto bits = [&](std::size_t place) -> std::uint64_t {
        return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(worth(place), zero)));
    };
    for (; at < limit && at + last_offset + 64 <= end; at += 64) {
        const __m128i least = _mm_min_epu8(_mm_min_epu8(worth(at), worth(at + 16)),
                                           _mm_min_epu8(worth(at + 32), worth(at + 48)));
        // Most stretches of 64 hold nothing worth a look: one test for all.
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(least, zero)) == 0)
            continue;
        for (std::uint64_t mask = bits(at) | bits(at + 16) << 16 | bits(at + 32) << 32 | bits(at + 48) << 48;
             mask != 0; mask &= mask - 1) {
            const std::size_t candidate = at + std::countr_zero(mask);
            if (candidate >= limit)
                return limit;
            if (is_hit(candidate))
                return candidate;
        }
    }
#endif
    for (; at < limit; ++at)
        if (is_hit(at))
            return at;
    return limit;
}

// The start of the piece that holds `at`. Pieces follow a piece border
// every 999 bytes, until a line feed starts a new line.
std::size_t piece_start(block_reader& r, std::size_t at) {
    const std::string_view unseen(r.data() + r.looked_at, at - r.looked_at);
    if (const std::size_t line_feed = unseen.rfind('\n'); line_feed != std::string_view::npos)
        r.line_start = r.looked_at + line_feed + 1;
    r.looked_at = at;
    return at - (at - r.line_start) % piece_size;
}

// The end of the piece that starts at `start` and holds `at`: just after its
// line feed, 999 bytes on, or the end of the page.
std::size_t piece_end(const block_reader& r, std::size_t start, std::size_t at) {
    const std::size_t bound = std::min(start + piece_size, r.end);
    const void* line_feed = std::memchr(r.data() + at, '\n', bound - at);
    return line_feed ? static_cast<const char*>(line_feed) - r.data() + 1 : bound;
}

// Passes [from, to) on to `sink`, or drops it when there is no sink. False
// when a write has failed.
bool pass_on(block_reader& r, std::size_t from, std::size_t to, body_sink* sink) {
    if (!sink || from == to)
        return true;
    return sink->write({r.data() + from, to - from});
}

// Moves through the page up to and including the first piece that holds
// `marker`, passing what the pieces before it show on to `sink` (none: they
// are dropped). True when that piece was found; the reader then stands just
// behind it. False at the end of the page, or when a write failed.
bool pass_through_marker(block_reader& r, std::string_view marker, body_sink* sink) {
    for (;;) {
        refill(r);
        const std::size_t limit = r.at_end ? r.end : r.end - piece_size;
        std::size_t from = r.begin;
        for (std::size_t at; (at = next_hit(r.data(), from, limit, r.end, marker)) != limit;) {
            const std::size_t start = piece_start(r, at);
            if (r.data()[at] == '\0') {
                if (!pass_on(r, r.begin, at, sink))
                    return false;
                from = piece_end(r, start, at);
                move_begin(r, from);
            } else if (at + marker.size() <= start + piece_size) {
                if (!pass_on(r, r.begin, start, sink))
                    return false;
                move_begin(r, piece_end(r, start, at));
                return true;
            } else {
                from = at + 1;  // straddles a piece border: not seen
            }
        }
        if (r.at_end) {
            pass_on(r, r.begin, r.end, sink);
            return false;
        }
        // Keep the piece that `limit` cuts: a hit further on may still drop it.
        if (r.begin < limit) {
            const std::size_t start = piece_start(r, limit);
            if (!pass_on(r, r.begin, start, sink))
                return false;
            move_begin(r, start);
        }
    }
}

std::uint64_t copy_through_body(page_source* page, std::string_view first, body_sink& output, bool text_mode,
                                std::span<char> buffer, std::uint64_t read_limit) {
    text_mode_reading reading;
    const std::size_t half = buffer.size() / 2;
    block_reader reader{page, first, {buffer.first(half), buffer.subspan(half, half)}, buffer.first(half),
                        text_mode ? &reading : nullptr, read_limit};
    if (pass_through_marker(reader, "<body", nullptr))
        pass_through_marker(reader, "</body", &output);
    return read_limit - reader.left;
}

// The built-in blocks: the run merges in one thread.
char builtin[2 * builtin_block];

}  // namespace

void copy_body(std::FILE* page, std::FILE* output, bool text_mode, std::span<char> buffer,
               std::uint64_t read_limit) {
    stream_sink sink(output, text_mode);
    stream_source source(page);
    copy_through_body(&source, {}, sink, text_mode, buffer, read_limit);
}

std::uint64_t copy_body(std::FILE* page, std::string_view first, body_sink& output, bool text_mode,
                        std::span<char> blocks, std::uint64_t read_limit) {
    stream_source source(page);
    return copy_through_body(page ? &source : nullptr, first, output, text_mode, blocks, read_limit);
}

std::uint64_t copy_body(page_source* page, std::string_view first, body_sink& output, bool text_mode,
                        std::uint64_t read_limit) {
    return copy_through_body(page, first, output, text_mode, builtin, read_limit);
}

std::uint64_t copy_body(std::FILE* page, std::string_view first, body_sink& output, bool text_mode,
                        std::uint64_t read_limit) {
    return copy_body(page, first, output, text_mode, builtin, read_limit);
}

void copy_body(std::FILE* page, std::FILE* output, bool text_mode, std::uint64_t read_limit) {
    copy_body(page, output, text_mode, builtin, read_limit);
}
