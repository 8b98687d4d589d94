#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <span>
#include <string_view>

#include "body_sink.h"

// Appends the body of `page` to `output`: the lines after the first line that
// contains "<body", up to but not including the next line that contains
// "</body". Reads `page` from its current position; opens and closes nothing.
//
// With `text_mode`, both files are taken by Windows' text-mode rules, which
// it applies itself to files opened in binary mode: the page is read with
// CR LF as LF and up to a Ctrl-Z, and every LF is written as CR LF.
//
// It reads no more than `read_limit` bytes of `page` (see
// opened_page::left_to_read for what the run asks of a plain file).
//
// It stops early when a read or a write fails; the caller tells the two apart
// with std::ferror on each stream.
inline constexpr std::uint64_t no_read_limit = std::numeric_limits<std::uint64_t>::max();
void copy_body(std::FILE* page, std::FILE* output, bool text_mode, std::uint64_t read_limit = no_read_limit);

// The block that copy_body reads a page in: large, for few reads. It has
// two: what is left unfinished of one moves to the front of the other as
// the next is read.
constexpr std::size_t builtin_block = 768 * 1024;

// The same, reading through the caller's buffer, in two blocks of half its
// size each, instead of the built-in ones. Any buffer of at least
// `smallest_block` bytes gives the same output (a block holds four pieces);
// the tests use small ones to cross many block borders.
constexpr std::size_t smallest_block = 8192;
void copy_body(std::FILE* page, std::FILE* output, bool text_mode, std::span<char> block,
               std::uint64_t read_limit = no_read_limit);

// Where copy_body takes a page's bytes from, past those it was handed: a
// stream, or one whose blocks helpers read ahead (see large_page_reader.h).
class page_source {
public:
    // Places up to `wanted` bytes of the page at `to` and says how many;
    // fewer only at the end of the page, or where a read failed.
    virtual std::size_t read(char* to, std::size_t wanted) = 0;

protected:
    ~page_source() = default;
};

// A stream as a page source, a read at a time.
class stream_source final : public page_source {
public:
    explicit stream_source(std::FILE* page) : page_(page) {}
    std::size_t read(char* to, std::size_t wanted) override { return std::fread(to, 1, wanted, page_); }

private:
    std::FILE* page_;
};

// The same, from a source: `page` stands behind the `first` bytes, with at
// most `read_limit` bytes more (with none, it is not read, and may be null).
// Returns how many bytes it read of `page`, past `first`.
std::uint64_t copy_body(page_source* page, std::string_view first, body_sink& output, bool text_mode,
                        std::uint64_t read_limit);

// The same, for a page whose first bytes have been read already, into a
// sink: `first` holds them, and `page` stands behind them, with at most
// `read_limit` bytes more (with none, it is not read, and may be null). All
// is written when it returns. With `blocks`, through the caller's blocks, as
// above. Returns how many bytes it read of `page`, past `first`.
std::uint64_t copy_body(std::FILE* page, std::string_view first, body_sink& output, bool text_mode,
                        std::uint64_t read_limit = no_read_limit);
std::uint64_t copy_body(std::FILE* page, std::string_view first, body_sink& output, bool text_mode,
                        std::span<char> blocks, std::uint64_t read_limit = no_read_limit);
