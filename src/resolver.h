#pragma once

// Which file a line of the list names. The one place that decides it, for
// the look-up before the merge and for the merge alike: the names a line may
// mean, the order to try them in, and which of them is the page.

#include <cstddef>
#include <cstdio>
#include <span>

#include "list.h"
#include "platform.h"

// The file names that a line may mean, in the order to try them, each once.
class name_candidates {
public:
    static constexpr std::size_t longest_name = ::longest_name;
    // Three readings of a line, and three of it without a trailing CR.
    static constexpr std::size_t most = 6;

    // Room for the next name; `keep` then takes the `size` units written
    // there, unless an earlier name is the same.
    std::span<native_char> room() { return {names_[count_], longest_name}; }
    void keep(std::size_t size);
    void add(native_view name);

    std::size_t size() const { return count_; }
    // Zero-terminated.
    const native_char* operator[](std::size_t i) const { return names_[i]; }
    native_view view(std::size_t i) const { return {names_[i], sizes_[i]}; }

    void clear() { count_ = 0; }

private:
    native_char names_[most + 1][longest_name + 1];  // the last one is scratch room
    std::size_t sizes_[most] = {};
    std::size_t count_ = 0;
};

// The page that a line names.
struct page_found {
    // The name it was found by; null when the line names no file.
    const native_char* name = nullptr;
    file_identity identity;
    // Opened for reading, when the page was asked for open; null when it is
    // there but cannot be opened.
    unique_file file;
    // Found by the line without its trailing CR.
    bool without_trailing_cr = false;
    // Which of the line's names it was found by.
    std::size_t candidate = 0;
};

// Large: made once for a run.
class page_resolver {
public:
    // Every page is told apart from `output`: a page's identity is exact as
    // to whether it is the output, and may tell no more (see identify).
    explicit page_resolver(const file_identity& output) : output_(output) {}

    // The first of the line's names that leads to a file, not a folder, by
    // its name alone.
    page_found look_up(const list_line& line);

    // The same page, opened: the first of the line's names that opens as a
    // file, not a folder. A name that leads to a file that cannot be opened
    // ends the search as well, with `file` null.
    page_found open(const list_line& line);

    // The same page, opened only where that disturbs nothing, as reading
    // ahead must: where the first of the line's names that leads to a file
    // leads to a plain file, which is not the output. Anything else (no such
    // file, a pipe or a device, a file that cannot be opened, the output) is
    // left to open(): `file` is null.
    page_found open_ahead(const list_line& line);

    // The page of `line` as found by its name number `candidate`, for
    // showing it.
    page_found named(const list_line& line, std::size_t candidate);

    // The names a line may mean, in order. A byte line: on Windows its UTF-8
    // reading if it is UTF-8, then its readings in the ANSI and the OEM code
    // page; on Linux its own bytes, then, if it is not UTF-8, its Windows-1252
    // and its CP850 readings. Then, for a byte line that ends in CR, the
    // names of the line without it. A UTF-16 list's line: its one name. A
    // line that does not decode: none.
    const name_candidates& names_of(const list_line& line);

private:
    void add_byte_line(std::string_view line);
    void add_reading(std::string_view line, code_page page);
    template <typename examine>
    page_found first_page(const list_line& line, examine candidate);

    const file_identity output_;
    name_candidates candidates_;
    // Of the candidates, those from here on are of the line without its CR.
    std::size_t first_without_cr_ = 0;
};
