#pragma once

// Everything in which Windows and Linux differ, behind one interface: each
// system has its own source file for it (platform_windows.cpp,
// platform_posix.cpp), and nothing else in the tool asks which system it is.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

// File names as the system takes them: UTF-16 on Windows, bytes elsewhere.
using native_char = std::filesystem::path::value_type;
using native_view = std::basic_string_view<native_char>;
// Linux: a name is any bytes, and the system takes them as they stand.
inline constexpr bool names_are_bytes = std::is_same_v<native_char, char>;

// The tool itself: what the system's entry point hands over and returns.
// Before it runs, the entry point makes sure that standard input, output and
// error are open (on the null device where they were closed), so that no
// file the tool opens can take their place; and on Linux, that a write to a
// pipe whose reader has gone fails instead of ending the process.
int run(int argc, native_char* argv[]);

// Whether the process's stack limit leaves less than the run needs (ulimit
// -s on Linux; never on Windows, whose exe reserves its own): then the run
// fails at its start, with the output untouched, rather than overflow.
bool stack_too_small_for_run();

// Files
// -----

// Windows reads and writes text files with CR LF line ends and takes a
// Ctrl-Z as their end; elsewhere the bytes pass as they are.
extern const bool text_mode_files;

// fopen by a native name; `mode` as for fopen.
std::FILE* open_file(const native_char* name, const char* mode);

// Opens the list, for reading in binary mode. Windows: no other program may
// write it while it is open.
std::FILE* open_list(const native_char* name);

// Opens the output, for writing in binary mode, without emptying it; creates
// it when it is not there, and says in `existed` whether it was. Windows: no
// other program may read or write it while it is open.
std::FILE* open_output(const native_char* name, bool& existed);

// Whether the open that just failed failed for lack of free descriptors
// (or streams), rather than for anything about the file.
bool out_of_descriptors();

// A file's own handle for reads at given places, from several threads at
// once, apart from the stream it was taken from, which may be closed first.
using read_handle = std::intptr_t;
inline constexpr read_handle no_read_handle = -1;

// Such a handle for the file `stream` reads; no_read_handle where the system
// cannot give one. (Windows serialises the reads of a handle opened without
// overlapped reads: there the reads at several places take turns.)
read_handle handle_for_reads_at(std::FILE* stream);
// Places up to `size` bytes of the file from `offset` on at `to`, and says
// how many: fewer only at its end, or where a read failed (then `failed`).
std::size_t read_at(read_handle handle, char* to, std::size_t size, std::uint64_t offset, bool& failed);
void close_read_handle(read_handle handle);

// Tells the system that `file` will be read from its start to its end, so
// that it reads further ahead of each read (a page on a network share then
// has more of its reads in flight). Only a hint: nothing where the system
// takes none.
void expect_sequential_reads(std::FILE* file);

// Where a plain file's start is: in memory, only on the disk, or not known
// (the system cannot tell).
enum class page_start { in_memory, on_disk, not_known };

// Tells the system that the plain file `name` leads to will be read soon,
// where its start is not in memory, so that it begins to bring it in from
// the disk now and answers the reads from memory later: a look-up by name
// brings in the file's status, not its data. Only for a plain file, opened
// as open_plain_file opens one, and never read. Where its start was; where
// the name leads elsewhere by now, not_known.
page_start expect_reading_soon(const native_char* name);
// Where the start of a plain file open already is, asked without reading it.
page_start where_start_is(std::FILE* page);

// One read of `file`, up to `size` bytes: what a pipe or a device has now,
// waiting only while it has nothing (a list whose writer waits for the tool
// is read as it arrives), or the next bytes of a plain file whose size the
// system tells, fewer only at its end. 0 at its end; `failed` is set when
// the read fails.
std::size_t read_available(std::FILE* file, char* to, std::size_t size, bool& failed);

// How many processors the process may run on.
std::size_t usable_processors();

// How many files the process may have open at once.
std::size_t open_file_limit();

// Empties a plain file opened for writing. False when that fails.
bool empty_file(std::FILE* file);

// Where the next byte written to the plain file `file` goes, what its
// buffer holds counted. Nothing where the system cannot tell.
std::optional<std::uint64_t> write_position(std::FILE* file);

// Takes back what was written to the plain file `file` from `position` on
// (a place that write_position told): its buffer is written out, the file
// is cut there, and writing goes on from there. False when that fails.
bool cut_back_to(std::FILE* file, std::uint64_t position);

// Keeps an open file from other runs of the tool while this one has it open:
// shared, for the list, which they may read too; exclusive, for the output.
// False when another run has it. Linux: an advisory lock, which binds the
// tool's runs only; Windows: the share modes that the file was opened with.
enum class holding { shared, exclusive };
bool hold(std::FILE* file, holding how);

struct file_closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
// A file that is closed when it goes out of scope.
using unique_file = std::unique_ptr<std::FILE, file_closer>;

// What makes a file itself, whichever name, path or link leads to it. The
// tool uses it to refuse reading the file it writes, and to tell folders from
// files on systems where a folder opens like one. Whether two identities are
// one file is for same_file (same_file.h) to say: some file systems give
// every file the index 0, or give one index to many files.
struct file_identity {
    bool known = false;  // false where there is no such file, or the system tells nothing
    bool is_directory = false;
    bool is_regular = false;  // a plain file on a disk: not a pipe, device or folder
    std::uint64_t volume = 0;
    std::uint64_t index = 0;
    std::uint64_t index_high = 0;  // where the system's file ids have 128 bits
    std::uint64_t size = 0;  // in bytes, as the system reports it
    // Where the full identity costs more than telling one file from another
    // (Windows), what tells them apart at little cost: the 64-bit file index,
    // and the creation and last-write times, which a name tells as well.
    std::uint64_t short_index = 0;
    std::uint64_t created = 0;
    std::uint64_t written = 0;  // Linux too: the modification time
    std::uint64_t changed = 0;  // Linux: the change time; 0 on Windows
    std::uint64_t links = 0;    // how many names lead to it (hard links); 0 where not told
    // Only told apart from the one file it was asked about, which it is not:
    // it is the same as no file.
    bool partial = false;
    // Asked by name: what is there (a socket), or may be there where the
    // system would not tell (a loop of links, a server that is not there,
    // access denied), cannot be opened for reading.
    bool cannot_open = false;
    // Told by an open stream: that stream, to ask the file again by while it
    // stays open (its size and times move on as it is written). Null where
    // it was told by a name.
    std::FILE* stream = nullptr;
};

// The file an open stream reads or writes.
file_identity identify(std::FILE* stream);

// The file `name` leads to now, without opening it for reading or writing.
file_identity identify(const native_char* name);

// The same, asked only as far as it takes to tell the file from `other`:
// exact as to whether it is `other`, and `partial` where it is not. Windows
// asks for the full identity only where the 64-bit index (of a stream) or the
// size and times (of a name) match those of `other`; Linux knows it all at
// once.
file_identity identify(std::FILE* stream, const file_identity& other);
file_identity identify(const native_char* name, const file_identity& other);

// What changes when a file is written to: its size and its change and
// last-write times.
struct file_version {
    std::uint64_t size = 0;
    std::uint64_t changed = 0;
    std::uint64_t written = 0;
    bool operator==(const file_version&) const = default;
};

// The version of the file an open stream reads; nothing where the system
// does not tell.
std::optional<file_version> version_of(std::FILE* stream);

// The path that `name`, or the name of the file an open stream reads or
// writes, comes to once every link is followed: what tells files apart where
// the system gives them no index. Nothing where the system cannot tell.
using native_string = std::basic_string<native_char>;
std::optional<native_string> final_path(const native_char* name);
std::optional<native_string> final_path(std::FILE* stream);

// For reading ahead: opens `name` for reading (binary) only where that
// disturbs nothing, which is where it leads to a plain file: never a pipe, a
// FIFO or a device, which opening may block on or take from, even where the
// name is changed meanwhile. Sets `identity` to that of what it opened, told
// apart from `other` as identify(stream, other) tells it. Says in
// `leads_nowhere` whether `name` leads to nothing or to a folder, so that
// the next reading of a line may be tried. Null where it does not lead to a
// plain file, or where it cannot tell or open it without such risk: that is
// left to the run.
std::FILE* open_plain_file(const native_char* name, const file_identity& other, file_identity& identity,
                           bool& leads_nowhere);

// Names
// -----

// The code pages that lists from Windows tools come in when they are not
// Unicode: ANSI (old editors) and OEM (cmd). Windows: the system's own.
// Linux has none: those of a German Windows, 1252 and 850.
enum class code_page { ansi, oem };

// `text` read in `page`, as a native name into `out`: its length, or nothing
// when it does not fit.
std::optional<std::size_t> from_code_page(code_page page, std::string_view text, std::span<native_char> out);

// Standard output
// ---------------

// Whether standard output is a console (Windows) or a terminal (Linux):
// then messages are written as characters, not bytes.
bool output_is_console();

// Shows `characters` on the console: Windows takes them as UTF-16; a Linux
// terminal in the character set of its locale.
void write_to_console(std::u32string_view characters);

// The console window
// ------------------

// What tells whether the console is the tool's own window (see
// console_window.h). Windows: how many processes the console has, and
// whether standard input and output are that console. Linux: a terminal is
// never the tool's own, whatever started it: no processes, nothing a
// console.
struct console_facts {
    std::size_t processes = 0;
    bool input_is_console = false;
    bool output_is_console = false;
};
console_facts facts_of_console();

// Waits until a key is pressed on the console of standard input, without
// showing it; returns at once where there is no key to read. Linux: never
// called.
void wait_for_key_press();
