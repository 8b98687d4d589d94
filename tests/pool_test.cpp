// The queue that lines and blocks are worked ahead in: what the run takes
// back is what it would have found itself, in list order, with helpers or
// without. The tests fix the count of helpers and wait until the helpers
// are idle, so that nothing depends on timing.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "large_page_reader.h"
#include "pool.h"
#include "stream_sink.h"
#include "temporary_file.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

void write_file(const bytes& name, const bytes& content) {
    std::FILE* f = std::fopen(name.c_str(), "wb");
    ASSERT_TRUE(f);
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
}

// What the page of a line taken back holds: its first bytes read ahead, and
// the rest of the file behind them.
bytes all_of(const opened_page& page) {
    bytes got(page.first_bytes);
    if (page.file) {
        char rest[65536];
        for (std::size_t n; (n = std::fread(rest, 1, sizeof rest, page.file.get())) > 0;)
            got.append(rest, n);
    }
    return got;
}

// A queue with `helpers` helpers always, told apart from `output`.
struct fixed_queue {
    explicit fixed_queue(std::size_t helpers, const file_identity& output = {})
        : resolver(std::make_unique<page_resolver>(output)),
          jobs(std::make_unique<job_queue>(*resolver, output, helpers, helpers)) {}
    std::unique_ptr<page_resolver> resolver;
    std::unique_ptr<job_queue> jobs;
};

TEST(JobQueue, PagesComeBackInOrderWithAndWithoutHelpers) {
    // Pages of every size around the first block, and a line that names
    // nothing.
    std::vector<bytes> names;
    std::vector<bytes> contents;
    for (const std::size_t size : {std::size_t{0}, std::size_t{10}, queued_line::first_block_size - 1,
                                   queued_line::first_block_size, queued_line::first_block_size + 1,
                                   std::size_t{300'000}}) {
        contents.push_back(numbered_lines(size));
        names.push_back("pool_test_" + std::to_string(size) + ".htm");
        write_file(names.back(), contents.back());
    }
    names.push_back("pool_test_missing.htm");
    for (const std::size_t helpers : {std::size_t{0}, std::size_t{3}}) {
        std::size_t begun_ahead = 0;
        fixed_queue p(helpers);
        EXPECT_EQ(p.jobs->helpers_started(), helpers);
        for (int round = 0; round < static_cast<int>(job_queue::queue_size); ++round) {
            std::size_t added = 0;
            for (std::size_t i = 0; i < names.size() && !p.jobs->full(); ++i, ++added)
                p.jobs->add(line_task::open, {names[i], line_kind::bytes});
            p.jobs->wait_until_helpers_idle();
            for (std::size_t i = 0; i < added; ++i) {
                const queued_line& line = p.jobs->oldest();
                EXPECT_EQ(line.as_listed().text, names[i]);
                if (i == contents.size()) {
                    EXPECT_EQ(line.page.state, page_state::no_file);
                } else {
                    EXPECT_EQ(line.page.state, page_state::opened) << names[i];
                    EXPECT_EQ(all_of(line.page), contents[i]) << names[i] << " with " << helpers << " helpers";
                    begun_ahead += !line.page.first_bytes.empty();
                }
                p.jobs->drop_oldest();
            }
            EXPECT_TRUE(p.jobs->empty());
        }
        // Without helpers the run opens every page itself; with them, they
        // begin every page.
        EXPECT_EQ(begun_ahead, helpers == 0 ? 0 : job_queue::queue_size * (contents.size() - 1)) << helpers;
    }
    for (const bytes& name : names)
        std::remove(name.c_str());
}

// What the look-up before the merge comes to, as the run takes it: the
// first line that leads to no page, with what it leads to; nothing when
// every line leads to one.
struct look_up_end {
    bytes line;
    page_state state = page_state::found;
};

look_up_end look_up_all(job_queue& jobs, const std::vector<bytes>& lines) {
    look_up_end end;
    std::size_t next = 0;
    for (;;) {
        while (next < lines.size() && !jobs.full())
            jobs.add(line_task::look_up, {lines[next++], line_kind::bytes});
        if (jobs.empty())
            return end;
        const queued_line& line = jobs.oldest();
        if (line.page.state != page_state::found) {
            end.line = line.as_listed().text;
            end.state = line.page.state;
            EXPECT_EQ(line.page.name.found(), line.page.state == page_state::is_output);
            return end;
        }
        jobs.drop_oldest();
    }
}

TEST(JobQueue, ALookUpEndsAtTheFirstLineThatLeadsToNoPage) {
    // Where a line leads to no page, it is that line that comes back,
    // wherever it is in the queue, and whatever the lines after it lead to.
    const bytes output_name = "pool_test_lookup_output.htm";
    unique_file output(std::fopen(output_name.c_str(), "wb"));
    ASSERT_TRUE(output);
    const file_identity output_identity = identify(output.get());
    const std::vector<bytes> pages = {"pool_test_lookup_a.htm", "pool_test_lookup_b.htm"};
    for (const bytes& page : pages)
        write_file(page, "page\n");
    const bytes missing = "pool_test_lookup_missing.htm";
    constexpr std::size_t lines = 3 * job_queue::queue_size + 5;
    struct odd_line {
        std::size_t at;
        bytes name;
        page_state state;
    };
    const std::vector<odd_line> cases = {
        {0, missing, page_state::no_file},
        {1, output_name, page_state::is_output},
        {job_queue::queue_size - 1, missing, page_state::no_file},
        {job_queue::queue_size, "./" + output_name, page_state::is_output},
        {job_queue::queue_size + 1, "", page_state::no_file},
        {2 * job_queue::queue_size + 3, missing, page_state::no_file},
        {lines - 1, output_name, page_state::is_output},
        {lines, "", page_state::found},  // none: every line leads to a page
    };
    for (const std::size_t helpers : {std::size_t{0}, std::size_t{3}}) {
        for (const odd_line& odd : cases) {
            std::vector<bytes> list;
            for (std::size_t i = 0; i < lines; ++i)
                list.push_back(i == odd.at ? odd.name : pages[i % pages.size()]);
            // And one after it that leads to no page either.
            if (odd.at + 2 < lines)
                list[odd.at + 2] = missing;
            fixed_queue p(helpers, output_identity);
            const look_up_end end = look_up_all(*p.jobs, list);
            const bytes where = "line " + std::to_string(odd.at) + " with " + std::to_string(helpers) + " helpers";
            EXPECT_EQ(end.state, odd.state) << where;
            EXPECT_EQ(end.line, odd.state == page_state::found ? "" : odd.name) << where;
        }
    }
    output.reset();
    std::remove(output_name.c_str());
    for (const bytes& page : pages)
        std::remove(page.c_str());
}

TEST(JobQueue, TheOutputIsFoundByEveryName) {
    const bytes output_name = "pool_test_output.htm";
    unique_file output(std::fopen(output_name.c_str(), "wb"));
    ASSERT_TRUE(output);
    const file_identity output_identity = identify(output.get());
    write_file("pool_test_other.htm", "other\n");
    const std::vector<bytes> names = {"pool_test_other.htm", output_name, "./" + output_name, "pool_test_other.htm"};
    for (const std::size_t helpers : {std::size_t{0}, std::size_t{3}}) {
        fixed_queue p(helpers, output_identity);
        for (const bytes& name : names)
            p.jobs->add(line_task::open, {name, line_kind::bytes});
        p.jobs->wait_until_helpers_idle();
        for (const bytes& name : names) {
            const queued_line& line = p.jobs->oldest();
            const bool is_output = name.ends_with(output_name);
            EXPECT_EQ(line.page.state, is_output ? page_state::is_output : page_state::opened)
                << name << " with " << helpers << " helpers";
            EXPECT_FALSE(is_output && line.page.file) << "the output is never opened to be read";
            p.jobs->drop_oldest();
        }
        for (const bytes& name : names) {
            const look_up_end end = look_up_all(*p.jobs, {"pool_test_other.htm", name});
            const bool is_output = name.ends_with(output_name);
            EXPECT_EQ(end.state, is_output ? page_state::is_output : page_state::found) << name;
            if (!p.jobs->empty())
                p.jobs->drop_oldest();
        }
    }
    output.reset();
    std::remove(output_name.c_str());
    std::remove("pool_test_other.htm");
}

#ifndef _WIN32
// Whether the first block of the file `name` is in memory (the page cache),
// read.
bool in_memory(const bytes& name) {
    const int file = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    void* const mapped = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, file, 0);
    close(file);
    if (mapped == MAP_FAILED)
        return false;
    unsigned char resident = 0;
    const bool known = mincore(mapped, 4096, &resident) == 0;
    munmap(mapped, 4096);
    return known && (resident & 1) != 0;
}

// The page's data put out of memory, as after the page cache was dropped;
// false where the system keeps it (a file system in memory).
bool out_of_memory(const bytes& name) {
    const int file = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    const bool dropped = file >= 0 && fdatasync(file) == 0 && posix_fadvise(file, 0, 0, POSIX_FADV_DONTNEED) == 0;
    close(file);
    return dropped && !in_memory(name);
}

// How many of the files are in memory once those begun have been read: the
// reads were only begun, and a disk answers within milliseconds, far less
// than the second given.
std::size_t in_memory_once_read(const std::vector<bytes>& names) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    for (;;) {
        std::size_t read = 0;
        for (const bytes& name : names)
            read += in_memory(name);
        if (read == names.size() || std::chrono::steady_clock::now() > until)
            return read;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// A look-up by name brings in the file's status, not its data: the merge
// after it would wait for every page's data, one at a time. So a look-up on a
// local disk also has the system begin to read a page not in memory, whoever
// does it, and the pages are in memory once the look-ups are done.
TEST(JobQueue, ALookUpBeginsReadingThePage) {
    std::vector<bytes> names;
    for (std::size_t i = 0; i < job_queue::queue_size; ++i) {
        names.push_back("pool_test_begun_" + std::to_string(i) + ".htm");
        write_file(names.back(), numbered_lines(3 * 4096));
    }
    for (const std::size_t helpers : {std::size_t{0}, std::size_t{3}}) {
        for (const bytes& name : names)
            if (!out_of_memory(name))
                GTEST_SKIP() << "the system keeps these files in memory";
        fixed_queue p(helpers);
        for (const bytes& name : names)
            p.jobs->add(line_task::look_up, {name, line_kind::bytes});
        p.jobs->wait_until_helpers_idle();
        while (!p.jobs->empty()) {
            EXPECT_EQ(p.jobs->oldest().page.state, page_state::found);
            p.jobs->drop_oldest();
        }
        EXPECT_EQ(in_memory_once_read(names), names.size()) << helpers << " helpers";
    }
    for (const bytes& name : names)
        std::remove(name.c_str());
}
#endif

TEST(JobQueue, HelpersGoOnBeginningLargePagesAsTheRunTakesThem) {
    // Pages larger than the first block stay open in the queue until the run
    // takes them; once it has, the helpers may open as many again.
    const bytes content = numbered_lines(3 * queued_line::first_block_size);
    std::vector<bytes> names;
    for (int i = 0; i < 4; ++i) {
        names.push_back("pool_test_large_" + std::to_string(i) + ".htm");
        write_file(names.back(), content);
    }
    fixed_queue p(3);
    for (int round = 0; round < 3; ++round) {
        for (const bytes& name : names)
            p.jobs->add(line_task::open, {name, line_kind::bytes});
        p.jobs->wait_until_helpers_idle();
        for (const bytes& name : names) {
            const queued_line& line = p.jobs->oldest();
            EXPECT_FALSE(line.page.first_bytes.empty()) << name << " in round " << round << " was not begun ahead";
            EXPECT_EQ(all_of(line.page), content) << name;
            p.jobs->drop_oldest();
        }
    }
    for (const bytes& name : names)
        std::remove(name.c_str());
}

TEST(JobQueue, APageChangedAfterItWasBegunIsReadAgainWhole) {
    const bytes name = "pool_test_changing.htm";
    const bytes before = numbered_lines(3 * queued_line::first_block_size);
    const bytes after = "<changed>\n" + numbered_lines(2 * queued_line::first_block_size);
    for (const bool same_size : {false, true}) {
        write_file(name, before);
        fixed_queue p(3);
        p.jobs->add(line_task::open, {name, line_kind::bytes});
        p.jobs->wait_until_helpers_idle();
        // In place, as an editor that keeps the file saves it.
        std::FILE* f = std::fopen(name.c_str(), "r+b");
        ASSERT_TRUE(f);
        const bytes now = same_size ? bytes(before.size(), 'z') : after;
        std::fwrite(now.data(), 1, now.size(), f);
        std::fclose(f);
        if (!same_size)
            std::filesystem::resize_file(name, now.size());
        const queued_line& line = p.jobs->oldest();
        EXPECT_EQ(all_of(line.page), now) << (same_size ? "rewritten" : "rewritten shorter");
        p.jobs->drop_oldest();
    }
    std::remove(name.c_str());
}

TEST(JobQueue, APageMadeAfterAHelperFoundNoFileIsOpenedAtItsTurn) {
    // A helper that finds no file for a line leaves the line to the run:
    // the page may be made before its turn (a program that writes the
    // pages as the list is merged), and the run then merges it, as it
    // would without help.
    const bytes name = "pool_test_made_meanwhile.htm";
    std::remove(name.c_str());
    fixed_queue p(1);
    p.jobs->add(line_task::open, {name, line_kind::bytes});
    p.jobs->wait_until_helpers_idle();
    write_file(name, "made meanwhile\n");
    const queued_line& line = p.jobs->oldest();
    EXPECT_EQ(line.page.state, page_state::opened);
    EXPECT_EQ(all_of(line.page), "made meanwhile\n");
    p.jobs->drop_oldest();
    std::remove(name.c_str());
}

TEST(JobQueue, PagesReadWholeHoldNoFileOfTheHelpers) {
    // A page read whole ahead is closed at once, and counts no more among
    // the files helpers may hold: a queue of small pages is begun ahead
    // whole, however few helpers there are.
    const bytes name = "pool_test_small.htm";
    const bytes content = numbered_lines(1000);
    write_file(name, content);
    fixed_queue p(1);
    for (std::size_t i = 0; i < job_queue::queue_size; ++i)
        p.jobs->add(line_task::open, {name, line_kind::bytes});
    p.jobs->wait_until_helpers_idle();
    for (std::size_t i = 0; i < job_queue::queue_size; ++i) {
        const queued_line& line = p.jobs->oldest();
        EXPECT_EQ(line.page.first_bytes, content) << "line " << i << " was not read ahead whole";
        EXPECT_FALSE(line.page.file) << "line " << i;
        p.jobs->drop_oldest();
    }
    std::remove(name.c_str());
}

#ifndef _WIN32
// Whether a file is opened while it is watched: for reading or writing, not
// by a path descriptor, which opens nothing of it. The system tells of every
// open as it happens, so the answer does not depend on timing.
class open_watch {
public:
    explicit open_watch(const bytes& name) : events_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        watching_ = events_ >= 0 && inotify_add_watch(events_, name.c_str(), IN_OPEN) >= 0;
    }
    ~open_watch() {
        if (events_ >= 0)
            close(events_);
    }
    open_watch(const open_watch&) = delete;
    open_watch& operator=(const open_watch&) = delete;

    bool watching() const { return watching_; }
    bool opened() const {
        char events[4096];
        return read(events_, events, sizeof events) > 0;
    }

private:
    int events_;
    bool watching_ = false;
};

// A helper opens a page ahead, or begins its read after a look-up, only
// where it is a plain file: opening a FIFO would let its writer go before
// the page's turn, or for a page the run never reaches.
TEST(JobQueue, HelpersOpenNoFifo) {
    const bytes fifo = "pool_test_page.fifo";
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Held at both ends, so that a helper's open of it would not wait.
    const int held = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    for (const line_task task : {line_task::open, line_task::look_up}) {
        const open_watch watch(fifo);
        if (!watch.watching())
            GTEST_SKIP() << "the system tells of no opens";
        {
            fixed_queue p(3);
            p.jobs->add(task, {fifo, line_kind::bytes});
            p.jobs->wait_until_helpers_idle();
        }
        EXPECT_FALSE(watch.opened()) << (task == line_task::open ? "opened ahead" : "opened after its look-up");
    }
    close(held);
    std::remove(fifo.c_str());
}

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

// Where the run's own open finds no descriptor free because helpers hold
// pages ahead, they give theirs back and it is tried again: the run never
// fails for the help it has.
TEST(JobQueue, HelpersGiveBackTheirFilesWhereTheRunNeedsOne) {
    const bytes content = numbered_lines(3 * queued_line::first_block_size);
    std::vector<bytes> names;
    for (int i = 0; i < 4; ++i) {
        names.push_back("pool_test_held_" + std::to_string(i) + ".htm");
        write_file(names.back(), content);
    }
    fixed_queue p(3);
    // A device is left to the run, which opens it while the helpers hold
    // the large pages after it.
    p.jobs->add(line_task::open, {"/dev/null", line_kind::bytes});
    for (const bytes& name : names)
        p.jobs->add(line_task::open, {name, line_kind::bytes});
    p.jobs->wait_until_helpers_idle();
    // Every descriptor taken but those the helpers hold.
    std::vector<unique_file> taken;
    while (std::FILE* f = std::fopen("/dev/null", "rb"))
        taken.emplace_back(f);
    const queued_line& device = p.jobs->oldest();
    EXPECT_EQ(device.page.state, page_state::opened) << "the run's own open failed";
    p.jobs->drop_oldest();
    taken.clear();
    for (const bytes& name : names) {
        const queued_line& line = p.jobs->oldest();
        ASSERT_EQ(line.page.state, page_state::opened) << name;
        EXPECT_EQ(all_of(line.page), content) << name;
        p.jobs->drop_oldest();
    }
    for (const bytes& name : names)
        std::remove(name.c_str());
}

// Helpers hold no more large pages open ahead than their share: one each
// and a few more, however many the queue holds. The rest they leave to the
// run, which merges them all the same.
TEST(JobQueue, HelpersHoldNoMoreFilesThanTheirShare) {
    const bytes content = numbered_lines(3 * queued_line::first_block_size);
    const bytes name = "pool_test_share.htm";
    write_file(name, content);
    constexpr std::size_t helpers = 2;
    fixed_queue p(helpers);
    const std::size_t before = open_descriptors();
    for (std::size_t i = 0; i < job_queue::queue_size; ++i)
        p.jobs->add(line_task::open, {name, line_kind::bytes});
    p.jobs->wait_until_helpers_idle();
    EXPECT_EQ(open_descriptors() - before, helpers + job_queue::large_pages_held);
    for (std::size_t i = 0; i < job_queue::queue_size; ++i) {
        const queued_line& line = p.jobs->oldest();
        ASSERT_EQ(line.page.state, page_state::opened);
        EXPECT_EQ(all_of(line.page), content);
        p.jobs->drop_oldest();
    }
    std::remove(name.c_str());
}

// A low limit of open files allows fewer helpers: enough descriptors stay
// for the run's own.
TEST(JobQueue, TheOpenFileLimitBoundsTheHelpers) {
    if (most_helpers_for_this_run() == 0)
        GTEST_SKIP() << "built without helpers";
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct limit_case {
        rlim_t files;
        std::size_t most_helpers;
    };
    for (const limit_case& c : std::vector<limit_case>{{9, 0}, {11, 0}, {12, 1}, {20, 3}, {60, 13}, {1024, 20}}) {
        struct rlimit lowered = saved;
        lowered.rlim_cur = std::min(c.files, saved.rlim_max);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
        EXPECT_EQ(most_helpers_for_this_run(), c.most_helpers) << c.files << " files";
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}
#endif

// The count rule's wiring
// -----------------------

// A count rule of the test's own: it records what the queue tells it, and
// answers `answer`. Asked by the run's thread only.
struct recording_rule {
    std::vector<job_signs> asked;
    std::size_t answer = 0;
    helper_count_rule rule() {
        return [this](const job_signs& signs) {
            asked.push_back(signs);
            return answer;
        };
    }
};

// The lines taken back one by one, each dropped once taken.
void take_all(job_queue& jobs) {
    while (!jobs.empty()) {
        jobs.oldest();
        jobs.drop_oldest();
    }
}

TEST(JobQueueWiring, TheRuleIsAskedAtEveryJobWithItsKind) {
    const bytes page = "pool_test_wiring.htm";
    write_file(page, "page\n");
    const bytes large = "pool_test_wiring_large.htm";
    const bytes large_content = numbered_lines(6 * job_queue::block_size);
    write_file(large, large_content);
    recording_rule recorded;
    const file_identity no_output;
    page_resolver resolver(no_output);
    constexpr std::size_t most = 5;
    job_queue jobs(resolver, no_output, most, 0, recorded.rule());
    struct step {
        line_task task;
        std::size_t lines;
        job_kind kind;
        bool long_list;
    };
    // A short list's look-ups; a long one's, whose list shows it is long
    // from its first; then its pages.
    for (const step& s : {step{line_task::look_up, 3, job_kind::look_up, false},
                          step{line_task::look_up, job_queue::queue_size, job_kind::look_up, true},
                          step{line_task::open, job_queue::queue_size, job_kind::open, true}}) {
        recorded.asked.clear();
        for (std::size_t i = 0; i < s.lines; ++i)
            jobs.add(s.task, {page, line_kind::bytes});
        take_all(jobs);
        ASSERT_EQ(recorded.asked.size(), s.lines) << "the rule is asked at every job the run takes";
        for (const job_signs& signs : recorded.asked) {
            EXPECT_EQ(signs.kind, s.kind);
            EXPECT_EQ(signs.list_is_long, s.long_list);
            EXPECT_EQ(signs.processors, usable_processors());
            EXPECT_EQ(signs.most, most);
        }
    }
    // A large page's blocks, and the pages after it.
    recorded.asked.clear();
    {
        file content = file_holding(large_content);
        large_page_reader source(jobs, content.get(), 0, large_content.size(), blocks_ahead::from_the_start);
        ASSERT_TRUE(source.reading_ahead());
        EXPECT_FALSE(recorded.asked.empty()) << "asked as the blocks begin, before the run takes one";
        std::vector<char> room(job_queue::block_size);
        while (source.read(room.data(), room.size()) > 0) {
        }
    }
    ASSERT_FALSE(recorded.asked.empty());
    for (const job_signs& signs : recorded.asked)
        EXPECT_EQ(signs.kind, job_kind::block);
    recorded.asked.clear();
    jobs.add(line_task::open, {page, line_kind::bytes});
    take_all(jobs);
    ASSERT_EQ(recorded.asked.size(), 1u);
    EXPECT_EQ(recorded.asked.back().kind, job_kind::open);
    std::remove(page.c_str());
    std::remove(large.c_str());
}

TEST(JobQueueWiring, HelpersAreStartedAsTheRuleSaysUpToTheMost) {
    const bytes page = "pool_test_wiring_count.htm";
    write_file(page, "page\n");
    const file_identity no_output;
    struct count_case {
        std::size_t answer;
        std::size_t most;
        std::size_t fixed;
        std::size_t started;
        bool rule_asked;
    };
    for (const count_case& c : {count_case{0, 5, 0, 0, true}, count_case{2, 5, 0, 2, true},
                                count_case{9, 5, 0, 5, true}, count_case{9, 0, 0, 0, false},
                                count_case{9, 5, 3, 3, false}}) {
        recording_rule recorded;
        recorded.answer = c.answer;
        page_resolver resolver(no_output);
        job_queue jobs(resolver, no_output, c.most, c.fixed, recorded.rule());
        jobs.add(line_task::open, {page, line_kind::bytes});
        take_all(jobs);
        const bytes where = std::to_string(c.answer) + " asked, at most " + std::to_string(c.most) + ", fixed " +
                            std::to_string(c.fixed);
        EXPECT_EQ(jobs.helpers_started(), c.started) << where;
        EXPECT_EQ(!recorded.asked.empty(), c.rule_asked) << where;
    }
    std::remove(page.c_str());
}

#ifndef _WIN32
// Whether the system can say that a page is not in memory: it has cachestat
// and drops these files' data when told.
bool memory_is_told(const bytes& name) {
    if (!out_of_memory(name))
        return false;
    const int file = open(name.c_str(), O_RDONLY | O_CLOEXEC);
    struct {
        std::uint64_t offset = 0, length = 1;
    } range;
    std::uint64_t pages[5] = {};
    const bool told = syscall(451, file, &range, pages, 0) == 0;
    close(file);
    return told;
}

TEST(JobQueueWiring, PagesNotInMemoryAreToldToTheRule) {
    const bytes page = "pool_test_wiring_cold.htm";
    for (const line_task task : {line_task::look_up, line_task::open}) {
        for (const bool cold : {false, true}) {
            // Written just now: in memory.
            write_file(page, numbered_lines(3 * 4096));
            if (cold && !memory_is_told(page))
                GTEST_SKIP() << "the system keeps these files in memory, or cannot tell";
            recording_rule recorded;
            const file_identity no_output;
            page_resolver resolver(no_output);
            job_queue jobs(resolver, no_output, 3, 0, recorded.rule());
            jobs.add(task, {page, line_kind::bytes});
            take_all(jobs);
            ASSERT_EQ(recorded.asked.size(), 1u);
            EXPECT_EQ(recorded.asked[0].not_in_memory, cold)
                << (task == line_task::open ? "opened" : "looked up") << (cold ? ", cold" : ", warm");
        }
    }
    std::remove(page.c_str());
}

// One page more than a sampling's worth, each of three memory pages, made
// under names that begin with `prefix`.
std::vector<bytes> a_sampling_of_pages(const bytes& prefix) {
    std::vector<bytes> names;
    for (std::size_t i = 0; i <= job_queue::jobs_a_sample; ++i) {
        names.push_back(prefix + std::to_string(i) + ".htm");
        write_file(names.back(), numbered_lines(3 * 4096));
    }
    return names;
}

// Pages stay out of memory for the rule until a sampling's worth of samples
// in a row find theirs in memory: one page brought in meanwhile says nothing
// of the next.
TEST(JobQueueWiring, PagesStayOutOfMemoryUntilASamplingFindsThemIn) {
    const std::vector<bytes> names = a_sampling_of_pages("pool_test_wiring_settle_");
    if (!memory_is_told(names.front()))
        GTEST_SKIP() << "the system keeps these files in memory, or cannot tell";
    recording_rule recorded;
    const file_identity no_output;
    page_resolver resolver(no_output);
    job_queue jobs(resolver, no_output, 3, 0, recorded.rule());
    for (const bytes& name : names)
        jobs.add(line_task::open, {name, line_kind::bytes});
    take_all(jobs);
    ASSERT_EQ(recorded.asked.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(recorded.asked[i].not_in_memory, i < job_queue::jobs_a_sample) << "line " << i;
    for (const bytes& name : names)
        std::remove(name.c_str());
}

// The same where a helper takes the sample: one job in 16 while the pages
// are in memory, so that the 17th line, out of memory, is sampled by a
// helper.
TEST(JobQueueWiring, APageNotInMemoryThatAHelperFindsIsToldToTheRule) {
    const std::vector<bytes> names = a_sampling_of_pages("pool_test_wiring_sampled_");
    if (!memory_is_told(names.back()))
        GTEST_SKIP() << "the system keeps these files in memory, or cannot tell";
    for (const line_task task : {line_task::look_up, line_task::open}) {
        ASSERT_TRUE(out_of_memory(names.back()));
        recording_rule recorded;
        recorded.answer = 3;
        const file_identity no_output;
        page_resolver resolver(no_output);
        job_queue jobs(resolver, no_output, 3, 0, recorded.rule());
        for (const bytes& name : names)
            jobs.add(task, {name, line_kind::bytes});
        // The run does the first line, and the helpers the rest.
        jobs.oldest();
        ASSERT_EQ(jobs.helpers_started(), 3u);
        jobs.wait_until_helpers_idle();
        jobs.drop_oldest();
        take_all(jobs);
        EXPECT_TRUE(recorded.asked.back().not_in_memory) << (task == line_task::open ? "opened" : "looked up");
    }
    for (const bytes& name : names)
        std::remove(name.c_str());
}

// A job that keeps the run this long waits for the system: the run's own
// opening of a FIFO, which cannot end before its writer opens it, and the
// writer opens it only once that time has passed.
TEST(JobQueueWiring, SlowJobsAreToldToTheRule) {
    const bytes fifo = "pool_test_wiring.fifo";
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    recording_rule recorded;
    const file_identity no_output;
    page_resolver resolver(no_output);
    job_queue jobs(resolver, no_output, 3, 0, recorded.rule());
    // Eight times the time, as the queue's measure is a mean over about eight jobs.
    const auto held_for = 8 * job_queue::slow_job_time + std::chrono::milliseconds(1);
    const auto began = std::chrono::steady_clock::now();
    std::thread writer([&] {
        while (std::chrono::steady_clock::now() - began < held_for)
            std::this_thread::yield();
        close(open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    });
    jobs.add(line_task::open, {fifo, line_kind::bytes});
    jobs.oldest();
    writer.join();
    jobs.drop_oldest();
    ASSERT_EQ(recorded.asked.size(), 1u);
    EXPECT_TRUE(recorded.asked[0].wait_for_system);
    // And a quick one does not.
    const bytes page = "pool_test_wiring_quick.htm";
    write_file(page, "page\n");
    job_queue quick(resolver, no_output, 3, 0, recorded.rule());
    quick.add(line_task::open, {page, line_kind::bytes});
    take_all(quick);
    EXPECT_FALSE(recorded.asked.back().wait_for_system);
    std::remove(page.c_str());
    std::remove(fifo.c_str());
}
#endif

// Large pages
// -----------

const std::size_t block = job_queue::block_size;

// Reads all that `source` gives, `chunk` bytes at a time.
bytes read_all(page_source& source, std::size_t chunk) {
    bytes got;
    std::vector<char> room(chunk);
    for (std::size_t n; (n = source.read(room.data(), room.size())) > 0;)
        got.append(room.data(), n);
    return got;
}

TEST(JobQueue, ALargePageComesInOrderUpToItsLimit) {
    const bytes content = numbered_lines(20 * block + 12345);
    struct read_case {
        std::size_t start;
        std::size_t limit;
        std::size_t chunk;  // how much copy_body asks for at a time
    };
    const std::vector<read_case> cases = {
        {0, content.size(), 768 * 1024},
        {0, content.size(), 1000},
        {65536, content.size() - 65536, 300'000},
        {0, 3 * block + 1, 4096},           // stops short of the file's end
        {7, 9 * block - 7, 9 * block},      // all at once
        {0, content.size() + 5000, 65536},  // a limit past the end
    };
    // Without helpers; with them, read ahead from the start; and with them
    // where reads are quick (as they are here), read as without.
    struct reading {
        std::size_t helpers;
        blocks_ahead when;
    };
    for (const reading r : {reading{0, blocks_ahead::from_the_start}, reading{3, blocks_ahead::from_the_start},
                            reading{3, blocks_ahead::once_slow}}) {
        for (const read_case& c : cases) {
            fixed_queue p(r.helpers);
            file page = file_holding(content);
            ASSERT_EQ(std::fseek(page.get(), static_cast<long>(c.start), SEEK_SET), 0);
            large_page_reader source(*p.jobs, page.get(), c.start, c.limit, r.when);
            // Where the system has handles for reads at given places.
            if (const read_handle probe = handle_for_reads_at(page.get()); probe != no_read_handle) {
                close_read_handle(probe);
                EXPECT_EQ(source.reading_ahead(), r.helpers > 0 && r.when == blocks_ahead::from_the_start);
            }
            const bytes got = read_all(source, c.chunk);
            const std::size_t expected = std::min(c.limit, content.size() - c.start);
            const bytes where = std::to_string(c.start) + "+" + std::to_string(c.limit) + " by " +
                                std::to_string(c.chunk) + " with " + std::to_string(r.helpers) + " helpers";
            EXPECT_EQ(got.size(), expected) << where;
            EXPECT_TRUE(got == content.substr(c.start, expected)) << where;
            EXPECT_FALSE(source.failed());
        }
    }
}

TEST(JobQueue, ALargePageReadAheadGivesTheSameBody) {
    bytes page = "<html>\n<body>\n";
    for (int i = 0; page.size() < 12 * block; ++i)
        page += "line " + std::to_string(i) + (i % 997 ? "\n" : bytes(1500, 'w') + "\n");
    page += "</body>\n</html>\n";
    file plain = file_holding(page), plain_out(std::tmpfile());
    copy_body(plain.get(), plain_out.get(), false);
    for (const std::size_t first : {std::size_t{0}, std::size_t{65536}}) {
        fixed_queue p(3);
        file in = file_holding(page), out(std::tmpfile());
        ASSERT_EQ(std::fseek(in.get(), static_cast<long>(first), SEEK_SET), 0);
        {
            large_page_reader source(*p.jobs, in.get(), first, page.size() - first, blocks_ahead::from_the_start);
            stream_sink sink(out.get(), false);
            copy_body(&source, std::string_view(page).substr(0, first), sink, false, page.size() - first);
        }
        EXPECT_TRUE(contents(out.get()) == contents(plain_out.get())) << first << " read before";
    }
}

TEST(JobQueue, ALargePageCutShortMeanwhileEndsWhereItEnds) {
    const bytes content = numbered_lines(16 * block);
    const auto name = std::filesystem::path("pool_test_cut.htm");
    for (const std::size_t helpers : {std::size_t{0}, std::size_t{3}}) {
        for (const std::size_t cut : {std::size_t{0}, 3 * block, 5 * block + 17}) {
            write_file(name.string(), content);
            std::FILE* page = std::fopen(name.string().c_str(), "rb");
            ASSERT_TRUE(page);
            // Cut before the reads begin: every block past the cut reads short.
            std::filesystem::resize_file(name, cut);
            bytes got;
            {
                fixed_queue p(helpers);
                large_page_reader source(*p.jobs, page, 0, content.size(), blocks_ahead::from_the_start);
                got = read_all(source, 768 * 1024);
                EXPECT_FALSE(source.failed());
            }
            std::fclose(page);
            EXPECT_EQ(got.size(), cut);
            EXPECT_TRUE(got == content.substr(0, cut)) << "cut at " << cut << " with " << helpers << " helpers";
        }
    }
    std::filesystem::remove(name);
}


TEST(JobQueue, APageCutShortWhileItsBlocksAreReadEndsAtTheShortBlock) {
    // Blocks read ahead before the cut hold what was there then; the first
    // block read short ends the page, even where the file has grown again
    // by the time the run gets to the blocks after it: those would be bytes
    // from past a gap. The short block is read into the buffer of the page's
    // first block, so a byte of that buffer past its end shows too.
    const bytes content = numbered_lines(12 * block);
    const bytes grown_again(content.size(), 'n');
    const auto name = std::filesystem::path("pool_test_cut_while_read.htm");
    for (const std::size_t cut : {8 * block, 8 * block + 100}) {
        write_file(name.string(), content);
        std::FILE* page = std::fopen(name.string().c_str(), "rb");
        ASSERT_TRUE(page);
        bytes got;
        {
            fixed_queue p(1);
            large_page_reader source(*p.jobs, page, 0, content.size(), blocks_ahead::from_the_start);
            ASSERT_TRUE(source.reading_ahead());
            // The first blocks are read whole; the one after them only once
            // the run has taken the first, after the cut.
            p.jobs->wait_until_helpers_idle();
            std::filesystem::resize_file(name, cut);
            std::vector<char> room(block);
            ASSERT_EQ(source.read(room.data(), room.size()), block);
            got.assign(room.data(), block);
            p.jobs->wait_until_helpers_idle();
            write_file(name.string(), grown_again);
            got += read_all(source, block);
            EXPECT_FALSE(source.failed());
        }
        std::fclose(page);
        EXPECT_EQ(got.size(), cut);
        EXPECT_TRUE(got == content.substr(0, cut)) << "cut at " << cut;
    }
    std::filesystem::remove(name);
}

#ifndef _WIN32
TEST(JobQueue, AFailedBlockReadIsReported) {
    // A stream that cannot be read (opened for writing only): every block
    // read of it fails, and the run must say so rather than end the page as
    // if it were shorter.
    const auto name = std::filesystem::path("pool_test_unreadable.htm");
    write_file(name.string(), numbered_lines(12 * block));
    std::FILE* page = std::fopen(name.string().c_str(), "ab");
    ASSERT_TRUE(page);
    ASSERT_EQ(std::fseek(page, 0, SEEK_SET), 0);
    {
        fixed_queue p(1);
        large_page_reader source(*p.jobs, page, 0, 12 * block, blocks_ahead::from_the_start);
        ASSERT_TRUE(source.reading_ahead());
        EXPECT_EQ(read_all(source, block).size(), 0);
        EXPECT_TRUE(source.failed());
    }
    std::fclose(page);
    std::filesystem::remove(name);
}
#endif

}  // namespace
