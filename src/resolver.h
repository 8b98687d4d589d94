#pragma once

// Which file a line of the list names. The one place that decides it, for
// the look-up before the merge and for the merge alike: the names a line may
// mean, the order to try them in, and which of them is the page.

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <span>
#include <string_view>

#include "list.h"
#include "body.h"
#include "platform.h"

class file_to_ask;

// The file names that a line may mean, in the order to try them, each once.
class name_candidates {
public:
    static constexpr std::size_t longest_name = ::longest_name;
    // Three readings of a line, and three of it without a trailing CR.
    static constexpr std::size_t capacity = 6;

    // Where the next name is to be written; `add_written` then adds the
    // `size` units written there, unless an earlier name is the same.
    std::span<native_char> next_name_space() { return {names_[count_], longest_name}; }
    void add_written(std::size_t size);
    void add(native_view name);

    std::size_t size() const { return count_; }
    // Zero-terminated.
    const native_char* operator[](std::size_t i) const { return names_[i]; }
    native_view view(std::size_t i) const { return {names_[i], sizes_[i]}; }

    void clear() { count_ = 0; }

private:
    native_char names_[capacity + 1][longest_name + 1];  // the last one is scratch space
    std::size_t sizes_[capacity] = {};
    std::size_t count_ = 0;
};

// The name a page was found by, kept with it: a message about the page
// shows it, on a console, as the name the system was given.
class found_name {
public:
    bool found() const { return found_; }
    native_view view() const { return {text_, size_}; }
    // Found by the line without its trailing CR.
    bool without_trailing_cr() const { return without_trailing_cr_; }

    void set(native_view name, bool without_trailing_cr);
    void clear() { found_ = false; }

private:
    bool found_ = false;
    bool without_trailing_cr_ = false;
    std::size_t size_ = 0;
    native_char text_[longest_name];
};

// What became of a line's page.
enum class page_state {
    no_file,             // none of the line's names leads to a file
    found,               // looked up by name only: it leads to a file
    not_opened,          // it leads to a file that did not open
    out_of_descriptors,  // the same, for lack of free descriptors
    is_output,           // it is the output
    opened,              // open for reading, to be merged
    not_opened_ahead,    // a helper did not open it: the run does
};

// A page as the resolver opened it, for the run or for read ahead alike, and
// all that the merge needs of it.
struct opened_page {
    page_state state = page_state::no_file;
    found_name name;
    unique_file file;
    file_identity identity;
    // The bytes of the file to read at most: a plain file is read up to the
    // size it had when it was opened, so that one that grows meanwhile (or
    // is the output by a path that does not show as such) is not followed.
    std::uint64_t read_limit = 0;
    // A read of it gave a byte past its read limit, or ended before it: it
    // has grown or shrunk since its size was taken, and the bytes read are
    // of no one version. It is read again from its start.
    bool size_changed = false;
    // Read ahead: the page's first bytes, read already; `file` stands
    // behind them, or is closed when they are all of it.
    std::string_view first_bytes;
    // The file's version before its first read, where it takes more than
    // one (see page_resolver::take_version).
    std::optional<file_version> version;

    // What to ask of the file past its first bytes: the rest up to its read
    // limit and one byte more, which only a file that has grown since can
    // give (see page_resolver::note_bytes_read). That costs no call of its
    // own: a page that fits one read is asked for it in that read.
    std::uint64_t left_to_read() const;
    void clear();
};

// A call or a job that takes this long waits for the system, not the
// processor: far longer than anything in memory takes, shorter than a
// share's round trip.
inline constexpr std::chrono::microseconds waits_for_the_system{500};

// How a page may be opened: the run opens whatever a name leads to; read
// ahead only a plain file, and leaves all else to the run.
enum class opening { any_file, plain_file_only };

// Large: made once for a run, and once for each helper.
class page_resolver {
public:
    // Every page is told apart from `output`: a page's identity is exact as
    // to whether it is the output, and may tell no more (see identify).
    // Where `output` was told by its open stream, it is asked again by it
    // where a page may be the output (see same_file).
    explicit page_resolver(const file_identity& output) : output_(output) {}

    // The first of the line's names that leads to a file, not a folder, by
    // its name alone: page_state::found or is_output, with `name`, or
    // no_file, also at the first name that leads to what cannot be opened
    // (cannot_open), where the merge stops as well. With `hint`, a plain
    // file found (not the output) by a question quicker than
    // waits_for_the_system is also begun to be read where it is not in
    // memory, and `hint` says what the system told (see
    // expect_reading_soon); a slower question was a round trip (a share),
    // where the hint would be one more.
    page_state look_up(const list_line& line, found_name& name, std::optional<page_start>* hint = nullptr);

    // The line's page, opened: the first of the line's names that opens as
    // a file, not a folder. A name that leads to a file that cannot be
    // opened ends the search as well. `how` as above: where read ahead
    // cannot be sure of a name, the line is left to the run.
    void open(const list_line& line, opened_page& page, opening how);

    // Read ahead: reads the first bytes of an opened page into `block`, and
    // closes it if that is all of it. Where the read fails, the page is left
    // to the run.
    static void read_first_bytes(opened_page& page, std::span<char> block);

    // At the page's turn: a page whose first bytes were read ahead, and
    // which has changed since, is read again from its start, as it is now.
    // False where that cannot be done: then the run opens the page anew.
    static bool reread_if_changed(opened_page& page);

    // Before the first read of a page, one of up to `first_read` bytes: a
    // plain file with that much or more takes more than one read (its first
    // read cannot also ask the byte past its limit), and another
    // program may write it between them. Its version now, and the read
    // limit of the size it tells, show at the end whether it did
    // (unchanged_since_first_read). A page read in one read needs none, and
    // costs nothing more; a pipe or a device is read as it comes, and so is
    // a file whose system tells no version.
    static void take_version(opened_page& page, std::size_t first_read);

    // After a copy of the page that read `read` of its bytes past its first
    // ones, as left_to_read asked: a plain file that gave more than its read
    // limit has grown; one read in one read (smaller than builtin_block,
    // with no version) that gave less has shrunk. Either is marked as
    // size_changed.
    static void note_bytes_read(opened_page& page, std::uint64_t read);

    // After the last read of a page: whether it is still the version it was
    // before the first: no read saw its size change, and its version, where
    // one was taken, is the same. True where the system no longer tells it.
    static bool unchanged_since_first_read(const opened_page& page);

    // The page, the same open file, back at its start, to be read again as
    // it is now: its first bytes gone, its version and read limit anew, as
    // take_version takes them (having changed once, it is asked again after
    // its read, however short). False where it cannot go back.
    static bool read_again_from_start(opened_page& page);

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
    // The state that names[i] gives, opened into `page`; page_state::no_file
    // to try the next name.
    page_state open_name(const native_char* name, opened_page& page, opening how);
    bool is_output(const file_identity& page, const file_to_ask& asked) const;

    const file_identity output_;
    name_candidates candidates_;
    // Of the candidates, those from here on are of the line without its CR.
    std::size_t first_without_cr_ = 0;
};
