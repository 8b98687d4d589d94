// A file system for the end-to-end tests: it serves a folder read-only, the
// way a slow network share would (every look-up, open and read of a file
// takes a while), and on request the way a share whose files honour
// O_NONBLOCK does (a read of a file opened without waiting answers EAGAIN).
// The benchmark on a slow share uses it too, for the round trips it counts.
// With --slow-names, only the files whose names match GLOB (fnmatch, the
// last part of the path) take their time; the others answer at once, as the
// fast pages of a share whose pages answer at different speeds.
// With --inode N, every file and folder reports the file number N, as the
// file systems do that have none (N = 0) or hand one out to many files;
// with --writable, files may be created and written as well, in FOLDER.
// With --read-log FILE, every read of a file is written to FILE as it is
// served, one "path offset size thread" a line, the thread being the
// caller's own number (its process's number for the main thread): so a
// test sees which of a program's threads read which parts of a page.
//
//   slow_fs [--delay-ms N | --delay-us N] [--slow-names GLOB] [--eagain-nonblocking] [--inode N]
//           [--writable] [--read-log FILE] [--hold-read PATH N CONTROL] [--full-after N]
//           [--refuse-truncate] [--whole-seconds] FOLDER MOUNTPOINT
//
// It runs in the foreground until it is unmounted (fusermount3 -u MOUNTPOINT)
// or ended by SIGTERM.
//
// Every call it serves is counted by kind. MOUNTPOINT/.slow_fs_counts, a
// file that is in no listing and answers at once and uncounted, holds the
// counts so far, one "kind number" a line, and the most calls that were
// being served at once since it was last opened ("most_at_once"); a reader
// diffs two readings around what it measures.
//
// Faults of a share that a test sets up where it needs them:
// With --hold-read PATH N CONTROL, the N-th read of the file at PATH (as the
// file system sees it: "/big.htm"), counted over every opening of it, waits
// until the test lets it go: slow_fs creates the file CONTROL (outside the
// mount) once that read is held, and serves it once CONTROL is removed. So a
// test waits for CONTROL to appear, changes the file between its opening and
// that read (N = 1) or between two of its reads, and removes CONTROL; no
// test depends on how long anything takes.
// With --full-after N (and --writable), a file written holds N bytes at
// most: a write beyond them writes up to them, and the next fails with
// ENOSPC, as on a full disk.
// With --refuse-truncate (and --writable), every truncation (ftruncate,
// truncate, an open that empties) fails with EIO.
// With --whole-seconds, every time reported has no fraction of a second, as
// on the file systems that keep only seconds.

#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <fuse.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct settings {
    std::string folder;
    std::chrono::microseconds delay{0};
    bool eagain_nonblocking = false;
    // Empty: every file is slow.
    std::string slow_names;
    // The file number every file reports, where it is not its own.
    std::optional<ino_t> inode;
    bool writable = false;
    // --read-log: where reads are written, if anywhere.
    std::FILE* read_log = nullptr;
    // --hold-read: the file whose read is held, which of its reads, and the
    // file that says it is held until it is removed.
    std::string held_path;
    std::uint64_t held_read = 0;
    std::string gate_control;
    // --full-after: the most bytes a file written may hold.
    std::optional<off_t> full_after;
    bool refuse_truncate = false;
    bool whole_seconds = false;
};

settings config;

std::string backing(const char* path) { return config.folder + path; }

// The calls served, by kind, and how many were in the works at once.
enum kind { getattr_kind, open_kind, read_kind, flush_kind, release_kind, readdir_kind, access_kind, kinds };
// getattr stands for the kernel's look-ups as well: it asks for the
// attributes of a name to look it up.
constexpr const char* kind_names[kinds] = {"getattr", "open", "read", "flush", "release", "readdir", "access"};
std::atomic<std::uint64_t> served[kinds];
std::atomic<int> at_once{0};
std::atomic<int> most_at_once{0};

// Counts one call from its start to its end.
class counted {
public:
    explicit counted(kind what) {
        served[what].fetch_add(1, std::memory_order_relaxed);
        const int now = at_once.fetch_add(1) + 1;
        for (int most = most_at_once.load(); now > most && !most_at_once.compare_exchange_weak(most, now);) {
        }
    }
    ~counted() { at_once.fetch_sub(1); }
    counted(const counted&) = delete;
    counted& operator=(const counted&) = delete;
};

constexpr const char* counts_path = "/.slow_fs_counts";
bool is_counts(const char* path) { return std::strcmp(path, counts_path) == 0; }

std::string counts_text() {
    std::string text;
    for (int what = 0; what < kinds; ++what)
        text += std::string(kind_names[what]) + " " + std::to_string(served[what].load()) + "\n";
    text += "most_at_once " + std::to_string(most_at_once.load()) + "\n";
    return text;
}

// The mount point itself answers at once, so that the tests can see that the
// file system is there without waiting; everything below it takes its time.
// A call whose caller is killed meanwhile gives up, as a network file
// system's does: else the kernel keeps the dying process until it answers.
// False then.
bool take_a_while(const char* path) {
    if (std::strcmp(path, "/") == 0)
        return true;
    if (!config.slow_names.empty() && fnmatch(config.slow_names.c_str(), std::strrchr(path, '/') + 1, 0) != 0)
        return true;
    const auto until = std::chrono::steady_clock::now() + config.delay;
    for (auto now = std::chrono::steady_clock::now(); now < until; now = std::chrono::steady_clock::now()) {
        if (fuse_interrupted())
            return false;
        // Up to the end of the delay, looking for an interrupt every 10 ms.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now,
                                                                                  std::chrono::milliseconds(10)));
    }
    return true;
}

// The reads of the held file so far, over all its openings.
std::atomic<std::uint64_t> reads_of_held_file{0};

// --hold-read: holds the read that is the held file's chosen one, until the
// test removes the control file that says it is held. False where the
// caller is killed meanwhile (the control file is then removed).
bool pass_the_gate(const char* path) {
    if (config.held_path.empty() || config.held_path != path || ++reads_of_held_file != config.held_read)
        return true;
    const int control = open(config.gate_control.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (control < 0)
        return true;
    close(control);
    while (access(config.gate_control.c_str(), F_OK) == 0) {
        if (fuse_interrupted()) {
            unlink(config.gate_control.c_str());
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

void* slow_init(fuse_conn_info*, fuse_config* cfg) {
    // Nothing is kept by the kernel: every question comes here, and waits.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    cfg->kernel_cache = 0;
    // Each read() of a page is one read here, with its delay or its EAGAIN.
    cfg->direct_io = 1;
    // A killed caller's calls are interrupted: libfuse marks them and sends
    // their thread SIGUSR1, which main() catches.
    cfg->intr = 1;
    // The file numbers that getattr reports reach the callers as they are.
    cfg->use_ino = config.inode.has_value();
    return nullptr;
}

int slow_getattr(const char* path, struct stat* status, fuse_file_info* file) {
    if (is_counts(path)) {
        *status = {};
        status->st_mode = S_IFREG | 0444;
        status->st_nlink = 1;
        return 0;
    }
    counted call(getattr_kind);
    if (!take_a_while(path))
        return -EINTR;
    const int result = file ? fstat(static_cast<int>(file->fh), status) : lstat(backing(path).c_str(), status);
    if (result != 0)
        return -errno;
    if (config.inode)
        status->st_ino = *config.inode;
    if (config.whole_seconds)
        status->st_atim.tv_nsec = status->st_mtim.tv_nsec = status->st_ctim.tv_nsec = 0;
    return 0;
}

int slow_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    counted call(readdir_kind);
    DIR* folder = opendir(backing(path).c_str());
    if (!folder)
        return -errno;
    while (const dirent* entry = readdir(folder))
        fill(buffer, entry->d_name, nullptr, 0, fuse_fill_dir_flags{});
    closedir(folder);
    return 0;
}

int slow_open(const char* path, fuse_file_info* file) {
    if ((file->flags & O_ACCMODE) != O_RDONLY && (!config.writable || is_counts(path)))
        return -EROFS;
    if (is_counts(path)) {
        // The counts as they are when it is opened, read in any pieces; the
        // most at once starts again from those being served now.
        file->fh = reinterpret_cast<std::uint64_t>(new std::string(counts_text()));
        most_at_once = at_once.load();
        file->direct_io = 1;
        return 0;
    }
    counted call(open_kind);
    if (!take_a_while(path))
        return -EINTR;
    const int descriptor = open(backing(path).c_str(), (file->flags & (O_ACCMODE | O_APPEND)) | O_CLOEXEC);
    if (descriptor < 0)
        return -errno;
    file->fh = static_cast<std::uint64_t>(descriptor);
    file->direct_io = 1;
    file->keep_cache = 0;
    return 0;
}

// --writable: a file is created, written and emptied in FOLDER, at once.
int slow_create(const char* path, mode_t mode, fuse_file_info* file) {
    const int descriptor = open(backing(path).c_str(), (file->flags & ~O_NONBLOCK) | O_CREAT | O_CLOEXEC, mode);
    if (descriptor < 0)
        return -errno;
    file->fh = static_cast<std::uint64_t>(descriptor);
    file->direct_io = 1;
    return 0;
}

int slow_write(const char*, const char* buffer, std::size_t size, off_t offset, fuse_file_info* file) {
    if (config.full_after) {
        // Up to the last byte there is room for; past it, none.
        if (offset >= *config.full_after)
            return -ENOSPC;
        size = std::min(size, static_cast<std::size_t>(*config.full_after - offset));
    }
    const ssize_t written = pwrite(static_cast<int>(file->fh), buffer, size, offset);
    return written >= 0 ? static_cast<int>(written) : -errno;
}

int slow_truncate(const char* path, off_t size, fuse_file_info* file) {
    if (config.refuse_truncate)
        return -EIO;
    const int result = file ? ftruncate(static_cast<int>(file->fh), size) : truncate(backing(path).c_str(), size);
    return result == 0 ? 0 : -errno;
}

int slow_read(const char* path, char* buffer, std::size_t size, off_t offset, fuse_file_info* file) {
    if (is_counts(path)) {
        const std::string& text = *reinterpret_cast<const std::string*>(file->fh);
        if (offset < 0 || static_cast<std::size_t>(offset) >= text.size())
            return 0;
        const std::size_t length = std::min(size, text.size() - static_cast<std::size_t>(offset));
        std::memcpy(buffer, text.data() + offset, length);
        return static_cast<int>(length);
    }
    counted call(read_kind);
    if (config.read_log) {
        static std::mutex one_line_at_a_time;
        const std::lock_guard lock(one_line_at_a_time);
        std::fprintf(config.read_log, "%s %jd %zu %jd\n", path, static_cast<std::intmax_t>(offset), size,
                     static_cast<std::intmax_t>(fuse_get_context()->pid));
        std::fflush(config.read_log);
    }
    // The flags of the read's own file, as they are now.
    if (config.eagain_nonblocking && (file->flags & O_NONBLOCK))
        return -EAGAIN;
    if (!pass_the_gate(path) || !take_a_while(path))
        return -EINTR;
    const ssize_t got = pread(static_cast<int>(file->fh), buffer, size, offset);
    return got >= 0 ? static_cast<int>(got) : -errno;
}

// Each close() of a page asks once; it is answered at once.
int slow_flush(const char* path, fuse_file_info*) {
    if (is_counts(path))
        return 0;
    counted call(flush_kind);
    return 0;
}

int slow_release(const char* path, fuse_file_info* file) {
    if (is_counts(path)) {
        delete reinterpret_cast<std::string*>(file->fh);
        return 0;
    }
    counted call(release_kind);
    close(static_cast<int>(file->fh));
    return 0;
}

// Asked where the kernel does not check permissions itself (access(2),
// chdir); counted for its round trip, answered at once.
int slow_access(const char* path, int mode) {
    if (is_counts(path))
        return 0;
    counted call(access_kind);
    return access(backing(path).c_str(), mode) == 0 ? 0 : -errno;
}

int usage() {
    std::fputs("usage: slow_fs [--delay-ms N | --delay-us N] [--slow-names GLOB] [--eagain-nonblocking] "
               "[--inode N] [--writable] [--read-log FILE] [--hold-read PATH N CONTROL] [--full-after N] "
               "[--refuse-truncate] [--whole-seconds] FOLDER MOUNTPOINT\n"
               "  --hold-read PATH N CONTROL  hold the N-th read of the file PATH (\"/name\") until the file\n"
               "                              CONTROL, which slow_fs creates once it holds it, is removed\n"
               "  --full-after N              a file written holds N bytes at most; writes past them fail\n"
               "                              with ENOSPC (with --writable)\n"
               "  --refuse-truncate           every truncation fails with EIO (with --writable)\n"
               "  --whole-seconds             times are reported without fractions of a second\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    std::vector<std::string> places;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--delay-ms" && i + 1 < argc)
            config.delay = std::chrono::milliseconds(std::strtol(argv[++i], nullptr, 10));
        else if (argument == "--delay-us" && i + 1 < argc)
            config.delay = std::chrono::microseconds(std::strtol(argv[++i], nullptr, 10));
        else if (argument == "--slow-names" && i + 1 < argc)
            config.slow_names = argv[++i];
        else if (argument == "--eagain-nonblocking")
            config.eagain_nonblocking = true;
        else if (argument == "--inode" && i + 1 < argc)
            config.inode = static_cast<ino_t>(std::strtoull(argv[++i], nullptr, 10));
        else if (argument == "--writable")
            config.writable = true;
        else if (argument == "--read-log" && i + 1 < argc) {
            config.read_log = std::fopen(argv[++i], "w");
            if (!config.read_log) {
                std::perror(argv[i]);
                return 1;
            }
        } else if (argument == "--hold-read" && i + 3 < argc) {
            config.held_path = argv[++i];
            config.held_read = std::strtoull(argv[++i], nullptr, 10);
            config.gate_control = argv[++i];
            if (!config.held_path.starts_with("/") || config.held_read == 0)
                return usage();
        } else if (argument == "--full-after" && i + 1 < argc)
            config.full_after = static_cast<off_t>(std::strtoll(argv[++i], nullptr, 10));
        else if (argument == "--refuse-truncate")
            config.refuse_truncate = true;
        else if (argument == "--whole-seconds")
            config.whole_seconds = true;
        else if (argument.starts_with("-"))
            return usage();
        else
            places.push_back(argument);
    }
    if (places.size() != 2)
        return usage();
    char* folder = realpath(places[0].c_str(), nullptr);
    if (!folder) {
        std::perror(places[0].c_str());
        return 1;
    }
    config.folder = folder;
    std::free(folder);

    fuse_operations operations{};
    operations.init = slow_init;
    operations.getattr = slow_getattr;
    operations.readdir = slow_readdir;
    operations.open = slow_open;
    operations.read = slow_read;
    operations.flush = slow_flush;
    operations.release = slow_release;
    operations.access = slow_access;
    if (config.writable) {
        operations.create = slow_create;
        operations.write = slow_write;
        operations.truncate = slow_truncate;
    }
    // Sleeps end when they should, not up to 50 us later: a delay of half a
    // millisecond stays one. The server's threads inherit it.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    // The signal that libfuse sends a thread whose call is interrupted: it
    // installs no handler when interrupts are turned on in init, and the
    // signal would end the file system, leaving its mount point dead. The
    // call sees that it is interrupted by fuse_interrupted().
    struct sigaction interrupt {};
    interrupt.sa_handler = [](int) {};
    sigemptyset(&interrupt.sa_mask);
    sigaction(SIGUSR1, &interrupt, nullptr);
    // In the foreground, so that the test that started it can end it; read
    // only; many threads, so that one slow call holds up no other: a client
    // with 64 calls in flight has them all served at once, as a share
    // would (libfuse's own limit is 10 threads).
    std::string mount_point = places[1];
    std::string program = argv[0];
    std::string foreground = "-f";
    std::string options_flag = "-o";
    std::string options = std::string(config.writable ? "rw" : "ro") + ",fsname=slow_fs,subtype=slow_fs,max_threads=256";
    char* fuse_argv[] = {program.data(), foreground.data(), options_flag.data(), options.data(), mount_point.data()};
    return fuse_main(5, fuse_argv, &operations, nullptr);
}
