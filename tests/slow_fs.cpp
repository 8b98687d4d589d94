// A file system for the end-to-end tests: it serves a folder read-only, the
// way a slow network share would (every look-up, open and read of a file
// takes a while), and on request the way a share whose files honour
// O_NONBLOCK does (a read of a file opened without waiting answers EAGAIN).
// With --slow-names, only the files whose names match GLOB (fnmatch, the
// last part of the path) take their time; the others answer at once, as the
// fast pages of a share whose pages answer at different speeds.
//
//   slow_fs [--delay-ms N] [--slow-names GLOB] [--eagain-nonblocking] FOLDER MOUNTPOINT
//
// It runs in the foreground until it is unmounted (fusermount3 -u MOUNTPOINT)
// or ended by SIGTERM.

#define FUSE_USE_VERSION 31

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <fuse.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct settings {
    std::string folder;
    std::chrono::milliseconds delay{0};
    bool eagain_nonblocking = false;
    // Empty: every file is slow.
    std::string slow_names;
};

settings config;

std::string backing(const char* path) { return config.folder + path; }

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
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(10)));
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
    // A killed caller's calls are interrupted (the signal that tells a
    // thread so is handled in main).
    cfg->intr = 1;
    return nullptr;
}

int slow_getattr(const char* path, struct stat* status, fuse_file_info* file) {
    if (!take_a_while(path))
        return -EINTR;
    const int result = file ? fstat(static_cast<int>(file->fh), status) : lstat(backing(path).c_str(), status);
    return result == 0 ? 0 : -errno;
}

int slow_readdir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    DIR* folder = opendir(backing(path).c_str());
    if (!folder)
        return -errno;
    while (const dirent* entry = readdir(folder))
        fill(buffer, entry->d_name, nullptr, 0, fuse_fill_dir_flags{});
    closedir(folder);
    return 0;
}

int slow_open(const char* path, fuse_file_info* file) {
    if ((file->flags & O_ACCMODE) != O_RDONLY)
        return -EROFS;
    if (!take_a_while(path))
        return -EINTR;
    const int descriptor = open(backing(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0)
        return -errno;
    file->fh = static_cast<std::uint64_t>(descriptor);
    file->direct_io = 1;
    file->keep_cache = 0;
    return 0;
}

int slow_read(const char* path, char* buffer, std::size_t size, off_t offset, fuse_file_info* file) {
    // The flags of the read's own file, as they are now.
    if (config.eagain_nonblocking && (file->flags & O_NONBLOCK))
        return -EAGAIN;
    if (!take_a_while(path))
        return -EINTR;
    const ssize_t got = pread(static_cast<int>(file->fh), buffer, size, offset);
    return got >= 0 ? static_cast<int>(got) : -errno;
}

int slow_release(const char*, fuse_file_info* file) {
    close(static_cast<int>(file->fh));
    return 0;
}

int usage() {
    std::fputs("usage: slow_fs [--delay-ms N] [--slow-names GLOB] [--eagain-nonblocking] FOLDER MOUNTPOINT\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    std::vector<std::string> places;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--delay-ms" && i + 1 < argc)
            config.delay = std::chrono::milliseconds(std::strtol(argv[++i], nullptr, 10));
        else if (argument == "--slow-names" && i + 1 < argc)
            config.slow_names = argv[++i];
        else if (argument == "--eagain-nonblocking")
            config.eagain_nonblocking = true;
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

    // An interrupted call's thread is sent SIGUSR1; libfuse handles it only
    // where interrupts are asked for by an option, not by init. Unhandled, it
    // would end this program, and the file system with it.
    struct sigaction interrupt{};
    interrupt.sa_handler = [](int) {};
    sigemptyset(&interrupt.sa_mask);
    sigaction(SIGUSR1, &interrupt, nullptr);

    fuse_operations operations{};
    operations.init = slow_init;
    operations.getattr = slow_getattr;
    operations.readdir = slow_readdir;
    operations.open = slow_open;
    operations.read = slow_read;
    operations.release = slow_release;
    // In the foreground, so that the test that started it can end it; read
    // only; several threads, so that one slow call holds up no other.
    std::string mount_point = places[1];
    std::string program = argv[0];
    std::string foreground = "-f";
    std::string options_flag = "-o";
    std::string options = "ro,fsname=slow_fs,subtype=slow_fs";
    char* fuse_argv[] = {program.data(), foreground.data(), options_flag.data(), options.data(), mount_point.data()};
    return fuse_main(5, fuse_argv, &operations, nullptr);
}
