// What a program pays for pages on a slow share when it keeps many requests
// in flight and does nothing else: the reference the share benchmark holds
// bodyweld against. No search, no output, no checks beyond the calls' own.
//
//   parallel_loop [--threads N] LIST
//       N threads (16 unless told) take the names of LIST in order, one at a
//       time, and each opens its page, fstat()s it, reads it whole in 64 KiB
//       reads into a buffer of its own and closes it.
//   parallel_loop --big [--threads M] PAGE
//       M threads (8 unless told) read one page by pread()s of 768 KiB, each
//       taking the next block of the file, until the end.
//
// A page is read until a read comes back short with all that fstat() told of
// read, or comes back empty: as few reads as a careful reader makes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::atomic<bool> failed{false};

void fail(const std::string& what) {
    std::fprintf(stderr, "parallel_loop: %s: %s\n", what.c_str(), std::strerror(errno));
    failed = true;
}

void read_pages(const std::vector<std::string>& names, std::atomic<std::size_t>& next) {
    std::vector<char> block(64 * 1024);
    for (std::size_t i; !failed && (i = next.fetch_add(1)) < names.size();) {
        const int page = open(names[i].c_str(), O_RDONLY | O_CLOEXEC);
        if (page < 0)
            return fail(names[i]);
        struct stat status;
        if (fstat(page, &status) != 0) {
            close(page);
            return fail(names[i]);
        }
        off_t total = 0;
        for (;;) {
            const ssize_t got = read(page, block.data(), block.size());
            if (got < 0) {
                close(page);
                return fail(names[i]);
            }
            total += got;
            if (got == 0 || (static_cast<std::size_t>(got) < block.size() && total >= status.st_size))
                break;
        }
        close(page);
    }
}

void read_blocks(int page, std::atomic<off_t>& next) {
    constexpr std::size_t block_size = 768 * 1024;
    std::vector<char> block(block_size);
    while (!failed) {
        const off_t offset = next.fetch_add(block_size);
        const ssize_t got = pread(page, block.data(), block_size, offset);
        if (got < 0)
            return fail("pread");
        if (static_cast<std::size_t>(got) < block_size)
            return;  // the end of the page, or past it
    }
}

int usage() {
    std::fputs("usage: parallel_loop [--threads N] LIST\n"
               "       parallel_loop --big [--threads M] PAGE\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    bool big = false;
    int threads = 0;
    const char* name = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--big")
            big = true;
        else if (argument == "--threads" && i + 1 < argc)
            threads = std::atoi(argv[++i]);
        else if (argument.starts_with("-") || name)
            return usage();
        else
            name = argv[i];
    }
    if (!name || threads < 0)
        return usage();
    if (threads == 0)
        threads = big ? 8 : 16;

    std::vector<std::thread> workers;
    if (big) {
        const int page = open(name, O_RDONLY | O_CLOEXEC);
        if (page < 0) {
            fail(name);
            return 1;
        }
        std::atomic<off_t> next{0};
        for (int t = 0; t < threads; ++t)
            workers.emplace_back(read_blocks, page, std::ref(next));
        for (auto& worker : workers)
            worker.join();
        close(page);
    } else {
        std::ifstream list(name, std::ios::binary);
        if (!list) {
            fail(name);
            return 1;
        }
        std::vector<std::string> names;
        for (std::string line; std::getline(list, line);) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!line.empty())
                names.push_back(line);
        }
        std::atomic<std::size_t> next{0};
        for (int t = 0; t < threads; ++t)
            workers.emplace_back(read_pages, std::cref(names), std::ref(next));
        for (auto& worker : workers)
            worker.join();
    }
    return failed ? 1 : 0;
}
