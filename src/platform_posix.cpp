// Linux and other POSIX systems: names are bytes, files pass unchanged.

#include <fcntl.h>
#include <langinfo.h>
#include <sched.h>
#include <stdio_ext.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "encoding.h"
#include "platform.h"
#include "terminal_text.h"

namespace {

// A closed standard descriptor would be the next one handed out: the output
// would become standard output, and the messages would land in it.
void open_closed_standard_descriptors() {
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor)
        if (fcntl(descriptor, F_GETFD) == -1 && errno == EBADF)
            if (const int null = open("/dev/null", O_RDWR); null != descriptor && null >= 0)
                close(null);
}

std::uint64_t nanoseconds(const struct timespec& time) {
    return static_cast<std::uint64_t>(time.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(time.tv_nsec);
}

file_identity from_status(const struct stat& status) {
    file_identity identity{true,
                           S_ISDIR(status.st_mode),
                           S_ISREG(status.st_mode),
                           static_cast<std::uint64_t>(status.st_dev),
                           static_cast<std::uint64_t>(status.st_ino),
                           0,
                           static_cast<std::uint64_t>(status.st_size)};
    identity.written = nanoseconds(status.st_mtim);
    identity.changed = nanoseconds(status.st_ctim);
    identity.links = static_cast<std::uint64_t>(status.st_nlink);
    // A socket is there, but no open reads it.
    identity.cannot_open = S_ISSOCK(status.st_mode);
    return identity;
}

// The open file's own name, as the system keeps it for the descriptor.
std::string descriptor_path(int descriptor) {
    return "/proc/self/fd/" + std::to_string(descriptor);
}

// The stack the run needs: it uses about 13 KiB below main (measured by
// filling the stack below main with a pattern and finding the deepest byte
// the run changed, for a list of 3,000 pages with helpers, a missing page's
// message on a terminal, a UTF-16 list and the usage text; the largest frame
// is 15 KiB, for a name on a console, which few paths reach). This leaves
// room to spare and fits a stack limit of 64 KiB (ulimit -s 64) with the
// environment and arguments above it. The helpers' stacks are the system's
// and as large as the limit.
constexpr std::size_t run_stack = 24 * 1024;

// What the stack limit leaves below the caller: the limit less what the
// start-up took, from the stack's top (where the system put the program's
// file name, above its arguments and environment) down to here. The stack
// grows by whole pages, none past the limit: under ulimit -s 30 it ends at
// 28 KiB, so only the limit's whole pages count.
[[gnu::noinline]] std::size_t stack_room() {
    struct rlimit limit;
    const auto top = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    const long page = sysconf(_SC_PAGESIZE);
    if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || !top || page <= 0)
        return SIZE_MAX;
    const auto pages = static_cast<std::size_t>(limit.rlim_cur) / static_cast<std::size_t>(page);
    const std::size_t usable = pages * static_cast<std::size_t>(page);
    const char here = 0;
    const auto used = static_cast<std::size_t>(top + std::strlen(top) + 1 - &here);
    return usable > used ? usable - used : 0;
}

// take_stack_for_run's frame holds more than its array, and stands a little
// lower than stack_room's.
constexpr std::size_t frame_slack = 1024;

bool stack_is_short = false;

// The stack the run needs, taken before it starts: in a process short of
// address space (ulimit -v) the stack could not grow later, once the run's
// memory has taken what is left, and the process would end by a signal
// without a word, where it should have failed with the message of its step.
[[gnu::noinline]] void take_stack_for_run() {
    constexpr std::size_t page_size = 4096;
    char stack[run_stack];
    volatile char* const touched = stack;
    for (std::size_t at = 0; at < run_stack; at += page_size)
        touched[at] = 0;
}

std::FILE* stream_on(int descriptor, const char* mode) {
    if (descriptor < 0)
        return nullptr;
    std::FILE* stream = fdopen(descriptor, mode);
    if (!stream)
        close(descriptor);
    return stream;
}

}  // namespace

int main(int argc, char* argv[]) {
    open_closed_standard_descriptors();
    // A reader that has gone makes a write fail, which the tool reports,
    // rather than end the process before the output is flushed.
    std::signal(SIGPIPE, SIG_IGN);
    // A stack limit too small for the run ends it with a message, not with
    // a signal as it overflows.
    stack_is_short = stack_room() < run_stack + frame_slack;
    if (!stack_is_short)
        take_stack_for_run();
    return run(argc, argv);
}

bool stack_too_small_for_run() { return stack_is_short; }

const bool text_mode_files = false;

std::FILE* open_file(const char* name, const char* mode) { return std::fopen(name, mode); }

std::FILE* open_list(const char* name) { return std::fopen(name, "rb"); }

std::FILE* open_output(const char* name, bool& existed) {
    constexpr int mode = 0666;  // as fopen creates files, less the umask
    int descriptor = open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    existed = descriptor < 0 && errno == EEXIST;
    if (existed) {
        descriptor = open(name, O_WRONLY | O_CLOEXEC);
        // Gone meanwhile, or a link to a file yet to be made.
        if (descriptor < 0 && errno == ENOENT) {
            existed = false;
            descriptor = open(name, O_WRONLY | O_CREAT | O_CLOEXEC, mode);
        }
    }
    return stream_on(descriptor, "wb");
}

bool out_of_descriptors() { return errno == EMFILE || errno == ENFILE; }

namespace {

// The file that `name` leads to, opened for reading only where it is a plain
// file; -1 for anything else, with `leads_nowhere` where it is no file or a
// folder. A path descriptor opens nothing of the file itself: no FIFO's
// writer is let go, no device is opened, whatever the name leads to by now.
// The file is then opened again through the descriptor, not the name: it is
// the file just looked at, and `status` is its status.
int open_plain_descriptor(const char* name, struct stat& status, bool& leads_nowhere) {
    const int path = open(name, O_PATH | O_CLOEXEC);
    leads_nowhere = path < 0 && (errno == ENOENT || errno == ENOTDIR);
    if (path < 0)
        return -1;
    const bool known = fstat(path, &status) == 0;
    leads_nowhere = known && S_ISDIR(status.st_mode);
    const int file = known && S_ISREG(status.st_mode) ? open(descriptor_path(path).c_str(), O_RDONLY | O_CLOEXEC) : -1;
    close(path);
    return file;
}

// Where the first page of the open file is, asked without reading it (a
// read would change its access time): cachestat, from Linux 6.5 on. The
// system's headers may not have it yet; its number is the same on every
// architecture. Not known on an older system.
page_start where_start_is(int file) {
#ifndef __NR_cachestat
    constexpr long cachestat_call = 451;
#else
    constexpr long cachestat_call = __NR_cachestat;
#endif
    struct {
        std::uint64_t offset = 0;
        std::uint64_t length = 1;
    } range;
    struct {
        std::uint64_t cached, dirty, writeback, evicted, recently_evicted;
    } pages{};
    if (syscall(cachestat_call, file, &range, &pages, 0) != 0)
        return page_start::not_known;
    return pages.cached > 0 ? page_start::in_memory : page_start::on_disk;
}

}  // namespace

std::FILE* open_plain_file(const char* name, const file_identity&, file_identity& identity, bool& leads_nowhere) {
    struct stat status;
    const int file = open_plain_descriptor(name, status, leads_nowhere);
    if (file >= 0)
        identity = from_status(status);
    return stream_on(file, "rb");
}

page_start expect_reading_soon(const char* name) {
    struct stat status;
    bool leads_nowhere = false;
    const int file = open_plain_descriptor(name, status, leads_nowhere);
    if (file < 0)
        return page_start::not_known;
    // Where nothing tells, the hint is given all the same.
    const page_start start = where_start_is(file);
    if (start != page_start::in_memory)
        posix_fadvise(file, 0, 0, POSIX_FADV_WILLNEED);
    close(file);
    return start;
}

page_start where_start_is(std::FILE* page) { return where_start_is(fileno(page)); }

read_handle handle_for_reads_at(std::FILE* stream) { return fcntl(fileno(stream), F_DUPFD_CLOEXEC, 0); }

std::size_t read_at(read_handle handle, char* to, std::size_t size, std::uint64_t offset, bool& failed) {
    std::size_t got = 0;
    while (got < size) {
        const ssize_t read = pread(static_cast<int>(handle), to + got, size - got, static_cast<off_t>(offset + got));
        if (read == 0)
            break;
        if (read < 0) {
            if (errno == EINTR)
                continue;
            failed = true;
            break;
        }
        got += static_cast<std::size_t>(read);
    }
    return got;
}

void close_read_handle(read_handle handle) { close(static_cast<int>(handle)); }

void expect_sequential_reads(std::FILE* file) { posix_fadvise(fileno(file), 0, 0, POSIX_FADV_SEQUENTIAL); }

std::size_t read_available(std::FILE* file, char* to, std::size_t size, bool& failed) {
    for (;;) {
        const ssize_t got = read(fileno(file), to, size);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR) {
            failed = true;
            return 0;
        }
    }
}

std::optional<file_version> version_of(std::FILE* stream) {
    struct stat status;
    if (fstat(fileno(stream), &status) != 0)
        return std::nullopt;
    return file_version{static_cast<std::uint64_t>(status.st_size), nanoseconds(status.st_ctim),
                        nanoseconds(status.st_mtim)};
}

std::size_t usable_processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    return static_cast<std::size_t>(CPU_COUNT(&set));
}

std::size_t open_file_limit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 1024;
    return static_cast<std::size_t>(limit.rlim_cur);
}

bool empty_file(std::FILE* file) { return ftruncate(fileno(file), 0) == 0; }

// The descriptor's place and what the buffer holds, leaving the stream as
// it is: after glibc's ftello the large writes that follow were measured
// slower, and a flush here would leave them off the buffer's borders.
std::optional<std::uint64_t> write_position(std::FILE* file) {
    const off_t written = lseek(fileno(file), 0, SEEK_CUR);
    if (written < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(written) + __fpending(file);
}

bool cut_back_to(std::FILE* file, std::uint64_t position) {
    const auto at = static_cast<off_t>(position);
    return std::fflush(file) == 0 && ftruncate(fileno(file), at) == 0 && fseeko(file, at, SEEK_SET) == 0;
}

bool hold(std::FILE* file, holding how) {
    if (flock(fileno(file), (how == holding::shared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0)
        return true;
    // Where the system has no locks for the file, there is nothing to refuse.
    return errno != EWOULDBLOCK;
}

file_identity identify(std::FILE* stream) {
    struct stat status;
    if (fstat(fileno(stream), &status) != 0)
        return {};
    file_identity identity = from_status(status);
    identity.stream = stream;
    return identity;
}

file_identity identify(const char* name) {
    struct stat status;
    return stat(name, &status) == 0 ? from_status(status) : file_identity{};
}

// One stat tells everything.
file_identity identify(std::FILE* stream, const file_identity&) { return identify(stream); }

file_identity identify(const char* name, const file_identity&) { return identify(name); }

std::optional<std::string> final_path(const char* name) {
    char* path = realpath(name, nullptr);
    if (!path)
        return std::nullopt;
    std::string final(path);
    std::free(path);
    return final;
}

// The descriptor's link names the file as it is named now, renamed or not,
// from what the system knows already: no look-up on a slow share. A file no
// name leads to any more is marked so, and has none.
std::optional<std::string> final_path(std::FILE* stream) {
    const std::string link = descriptor_path(fileno(stream));
    std::string path(256, '\0');
    for (;;) {
        const ssize_t size = readlink(link.c_str(), path.data(), path.size());
        if (size < 0)
            return std::nullopt;
        if (static_cast<std::size_t>(size) < path.size()) {
            path.resize(static_cast<std::size_t>(size));
            break;
        }
        path.resize(2 * path.size());
    }
    if (path.ends_with(" (deleted)"))
        return std::nullopt;
    return path;
}

// Names here are UTF-8 by custom.
std::optional<std::size_t> from_code_page(code_page page, std::string_view text, std::span<char> out) {
    return transcode(text, page == code_page::ansi ? decode_windows_1252 : decode_cp850, out);
}

bool output_is_console() { return isatty(STDOUT_FILENO); }

void write_to_console(std::u32string_view characters) {
    static const terminal_charset charset = [] {
        const char* locale = std::setlocale(LC_CTYPE, "");
        // A locale that is not there leaves the C locale in place.
        return charset_of(locale ? locale : "C", nl_langinfo(CODESET));
    }();
    constexpr std::size_t stretch = 1024;
    char bytes[4 * stretch];
    while (!characters.empty()) {
        std::size_t size = 0;
        for (const char32_t character : characters.substr(0, stretch))
            size += encode(character, charset, bytes + size);
        characters.remove_prefix(std::min(stretch, characters.size()));
        std::fwrite(bytes, 1, size, stdout);
    }
}

// A terminal outlives the tool: whatever opened it keeps it open or closes
// it as it is set to.
console_facts facts_of_console() { return {}; }

void wait_for_key_press() {}
