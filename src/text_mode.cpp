#include "text_mode.h"

#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// The first place in [data, data + size) that holds `a` or `b`; `size` when
// there is none. Every byte of a page passes through here, so it looks at
// sixteen at a time where it can: the C runtime's memchr may go byte by byte.
std::size_t find_either(const char* data, std::size_t size, char a, char b) {
    std::size_t at = 0;
#ifdef __SSE2__
    const __m128i as = _mm_set1_epi8(a), bs = _mm_set1_epi8(b);
    const auto either = [&](std::size_t place) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + place));
        return _mm_or_si128(_mm_cmpeq_epi8(here, as), _mm_cmpeq_epi8(here, bs));
    };
    // Sixty-four at a time while none is there, then sixteen.
    for (; at + 64 <= size; at += 64)
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(either(at), either(at + 16)),
                                           _mm_or_si128(either(at + 32), either(at + 48)))) != 0)
            break;
    for (; at + 16 <= size; at += 16)
        if (const int found = _mm_movemask_epi8(either(at)); found != 0)
            return at + __builtin_ctz(static_cast<unsigned>(found));
#endif
    for (; at < size; ++at)
        if (data[at] == a || data[at] == b)
            return at;
    return size;
}

}  // namespace

std::size_t expand_line_feeds(const char* from, std::size_t size, char* to) {
    std::size_t out = 0, at = 0;
#ifdef __SSE2__
    // Sixteen bytes at a time. An LF among them gets a CR before it, and the
    // bytes from it on move one place up: they are stored again there,
    // sixteen at a time, read on past the sixteen (hence the room of 32).
    // Text has at most one LF in sixteen bytes nearly everywhere, and that
    // case goes without a branch: with none, the LF's place is taken to be
    // the sixteenth, so the CR and the second store fall past the sixteen,
    // where the next stores overwrite them. A branch for each LF cost more
    // than those stores (on the 160 MB page under wine, 43 ms against 27).
    const __m128i line_feed = _mm_set1_epi8('\n');
    const auto store_from = [&](std::size_t to_place, std::size_t from_place) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + to_place),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + from_place)));
    };
    for (; at + 32 <= size; at += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + at));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + out), here);
        unsigned found = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(here, line_feed)));
        if ((found & (found - 1)) == 0) {
            const unsigned place = static_cast<unsigned>(__builtin_ctz(found | 0x10000));
            to[out + place] = '\r';
            store_from(out + place + 1, at + place);
            out += 16 + (found != 0);
            continue;
        }
        for (; found != 0; found &= found - 1) {
            const unsigned place = static_cast<unsigned>(__builtin_ctz(found));
            to[out + place] = '\r';
            store_from(out + place + 1, at + place);
            ++out;
        }
        out += 16;
    }
#endif
    for (; at < size; ++at) {
        if (from[at] == '\n')
            to[out++] = '\r';
        to[out++] = from[at];
    }
    return out;
}


std::size_t text_mode_reading::translate(char* data, std::size_t size, bool file_ended) {
    // Moves each stretch between CRs down over the CRs dropped before it.
    std::size_t out = 0;
    for (std::size_t at = 0; !ended_ && at < size;) {
        const std::size_t stop = at + find_either(data + at, size - at, '\r', '\x1a');
        if (out != at)
            std::memmove(data + out, data + at, stop - at);
        out += stop - at;
        if (stop == size)
            break;
        if (data[stop] == '\x1a') {
            ended_ = true;
            break;
        }
        at = stop + 1;
        if (at < size) {
            if (data[at] != '\n')
                data[out++] = '\r';  // the LF of a CR LF goes with the next stretch
        } else if (file_ended) {
            data[out++] = '\r';
        } else {
            held_cr_ = true;
        }
    }
    return out;
}
