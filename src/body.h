#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <span>
#include <string_view>

// Appends the body of `page` to `output`: the lines after the first line that
// contains "<body", up to but not including the next line that contains
// "</body". Reads `page` from its current position; opens and closes nothing.
//
// With `text_mode`, both files are taken by Windows' text-mode rules, which
// it applies itself to files opened in binary mode: the page is read with
// CR LF as LF and up to a Ctrl-Z, and every LF is written as CR LF.
//
// It reads no more than `most` bytes of `page`: the size a plain file had
// when it was opened, so that a page that grows meanwhile is not followed.
//
// It stops early when a read or a write fails; the caller tells the two apart
// with std::ferror on each stream.
inline constexpr std::uint64_t whole_page = std::numeric_limits<std::uint64_t>::max();
void copy_body(std::FILE* page, std::FILE* output, bool text_mode, std::uint64_t most = whole_page);

// The block that copy_body reads a page in: large, for few reads.
constexpr std::size_t builtin_block = 768 * 1024;

// The same, reading through the caller's block buffer instead of the built-in
// one. Any block of at least `smallest_block` bytes gives the same output; the
// tests use small ones to cross many block borders.
constexpr std::size_t smallest_block = 4096;
void copy_body(std::FILE* page, std::FILE* output, bool text_mode, std::span<char> block,
               std::uint64_t most = whole_page);

// The same, for a page whose first bytes have been read already: `first`
// holds them, and `page` stands behind them, with at most `most` bytes more
// (with none, it is not read, and may be null).
void copy_body(std::FILE* page, std::string_view first, std::FILE* output, bool text_mode,
               std::uint64_t most = whole_page);
