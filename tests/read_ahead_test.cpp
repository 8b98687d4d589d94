// The queue that lines are read ahead into: what the run takes back is what
// it would have found itself, in list order, with helpers or without.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "read_ahead.h"
#include "temporary_file.h"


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

// Time for helpers to get ahead of the run, which would otherwise do the
// lines itself.
void let_helpers_work() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

TEST(ReadAhead, PagesComeBackInOrderWithAndWithoutHelpers) {
    // Pages of every size around the first block, and a line that names
    // nothing.
    std::vector<bytes> names;
    std::vector<bytes> contents;
    for (const std::size_t size : {std::size_t{0}, std::size_t{10}, queued_line::first_block_size - 1,
                                   queued_line::first_block_size, queued_line::first_block_size + 1,
                                   std::size_t{300'000}}) {
        contents.push_back(numbered_lines(size));
        names.push_back("read_ahead_test_" + std::to_string(size) + ".htm");
        write_file(names.back(), contents.back());
    }
    names.push_back("read_ahead_test_missing.htm");
    for (const std::size_t helpers : {std::size_t{0}, std::size_t{3}}) {
        std::size_t begun_ahead = 0;
        auto resolver = std::make_unique<page_resolver>(file_identity{});
        auto ahead = std::make_unique<read_ahead>(*resolver, file_identity{}, helper_counts{helpers, helpers});
        EXPECT_EQ(ahead->helpers(), helpers);
        for (int round = 0; round < static_cast<int>(read_ahead::queue_size); ++round) {
            std::size_t pushed = 0;
            for (std::size_t i = 0; i < names.size() && !ahead->full(); ++i, ++pushed)
                ahead->push(line_task::open, {names[i], line_kind::bytes});
            if (helpers > 0)
                let_helpers_work();
            for (std::size_t i = 0; i < pushed; ++i) {
                const queued_line& line = ahead->front();
                EXPECT_EQ(line.line().text, names[i]);
                if (i == contents.size()) {
                    EXPECT_EQ(line.page.state, page_state::no_file);
                } else {
                    EXPECT_EQ(line.page.state, page_state::opened) << names[i];
                    EXPECT_EQ(all_of(line.page), contents[i]) << names[i] << " with " << helpers << " helpers";
                    begun_ahead += !line.page.first_bytes.empty();
                }
                ahead->pop();
            }
            EXPECT_TRUE(ahead->empty());
        }
        // Without helpers the run opens every page itself; with them, they
        // begin the pages.
        if (helpers == 0) {
            EXPECT_EQ(begun_ahead, 0u);
        } else {
            EXPECT_GT(begun_ahead, 0u);
        }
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
    std::size_t lines_seen = 0;
};

look_up_end look_up_all(read_ahead& ahead, const std::vector<bytes>& lines) {
    look_up_end end;
    std::size_t next = 0;
    for (;;) {
        while (next < lines.size() && !ahead.full())
            ahead.push(line_task::look_up, {lines[next++], line_kind::bytes});
        if (ahead.empty())
            return end;
        const queued_line& line = ahead.front();
        ++end.lines_seen;
        if (line.page.state != page_state::found) {
            end.line = line.line().text;
            end.state = line.page.state;
            EXPECT_EQ(line.page.name.found(), line.page.state == page_state::is_output);
            return end;
        }
        ahead.pop();
    }
}

TEST(ReadAhead, ALookUpEndsAtTheFirstLineThatLeadsToNoPage) {
    // Quick look-ups go many lines to a slot; where one leads to no page,
    // it is that line that comes back, whichever slot it is in, and
    // whatever the lines after it lead to.
    const bytes output_name = "read_ahead_test_lookup_output.htm";
    unique_file output(std::fopen(output_name.c_str(), "wb"));
    ASSERT_TRUE(output);
    const file_identity output_identity = identify(output.get());
    const std::vector<bytes> pages = {"read_ahead_test_lookup_a.htm", "read_ahead_test_lookup_b.htm"};
    for (const bytes& page : pages)
        write_file(page, "page\n");
    const bytes missing = "read_ahead_test_lookup_missing.htm";
    constexpr std::size_t together = queued_line::most_looked_up_together;
    constexpr std::size_t lines = 3 * read_ahead::queue_size * together + 5;
    struct odd_line {
        std::size_t at;
        bytes name;
        page_state state;
    };
    const std::vector<odd_line> cases = {
        {0, missing, page_state::no_file},
        {1, output_name, page_state::is_output},
        {together - 1, missing, page_state::no_file},
        {together, "./" + output_name, page_state::is_output},
        {together + 1, "", page_state::no_file},
        {read_ahead::queue_size * together + 3, missing, page_state::no_file},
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
            auto resolver = std::make_unique<page_resolver>(output_identity);
            auto ahead = std::make_unique<read_ahead>(*resolver, output_identity, helper_counts{helpers, helpers});
            const look_up_end end = look_up_all(*ahead, list);
            const bytes where = "line " + std::to_string(odd.at) + " with " + std::to_string(helpers) + " helpers";
            EXPECT_EQ(end.state, odd.state) << where;
            EXPECT_EQ(end.line, odd.state == page_state::found ? "" : odd.name) << where;
            // Many lines come back at a time, not one a line.
            EXPECT_LE(end.lines_seen, odd.at / together + 1) << where;
        }
    }
    output.reset();
    std::remove(output_name.c_str());
    for (const bytes& page : pages)
        std::remove(page.c_str());
}

TEST(ReadAhead, TheOutputIsFoundByEveryName) {
    const bytes output_name = "read_ahead_test_output.htm";
    unique_file output(std::fopen(output_name.c_str(), "wb"));
    ASSERT_TRUE(output);
    const file_identity output_identity = identify(output.get());
    write_file("read_ahead_test_other.htm", "other\n");
    const std::vector<bytes> names = {"read_ahead_test_other.htm", output_name, "./" + output_name,
                                      "read_ahead_test_other.htm"};
    for (const std::size_t helpers : {std::size_t{0}, std::size_t{3}}) {
        auto resolver = std::make_unique<page_resolver>(output_identity);
        auto ahead = std::make_unique<read_ahead>(*resolver, output_identity, helper_counts{helpers, helpers});
        for (const bytes& name : names)
            ahead->push(line_task::open, {name, line_kind::bytes});
        if (helpers > 0)
            let_helpers_work();
        for (const bytes& name : names) {
            const queued_line& line = ahead->front();
            const bool is_output = name.ends_with(output_name);
            EXPECT_EQ(line.page.state, is_output ? page_state::is_output : page_state::opened)
                << name << " with " << helpers << " helpers";
            EXPECT_FALSE(is_output && line.page.file) << "the output is never opened to be read";
            ahead->pop();
        }
        for (const bytes& name : names) {
            const look_up_end end = look_up_all(*ahead, {"read_ahead_test_other.htm", name});
            const bool is_output = name.ends_with(output_name);
            EXPECT_EQ(end.state, is_output ? page_state::is_output : page_state::found) << name;
            if (!ahead->empty())
                ahead->pop();
        }
    }
    output.reset();
    std::remove(output_name.c_str());
    std::remove("read_ahead_test_other.htm");
}

TEST(ReadAhead, HelpersGoOnBeginningLargePagesAsTheRunTakesThem) {
    // Pages larger than the first block stay open in the queue until the run
    // takes them; once it has, the helpers may open as many again.
    const bytes content = numbered_lines(3 * queued_line::first_block_size);
    std::vector<bytes> names;
    for (int i = 0; i < 4; ++i) {
        names.push_back("read_ahead_test_large_" + std::to_string(i) + ".htm");
        write_file(names.back(), content);
    }
    auto resolver = std::make_unique<page_resolver>(file_identity{});
    auto ahead = std::make_unique<read_ahead>(*resolver, file_identity{}, helper_counts{3, 3});
    for (int round = 0; round < 3; ++round) {
        for (const bytes& name : names)
            ahead->push(line_task::open, {name, line_kind::bytes});
        let_helpers_work();
        for (const bytes& name : names) {
            const queued_line& line = ahead->front();
            EXPECT_FALSE(line.page.first_bytes.empty()) << name << " in round " << round << " was not begun ahead";
            EXPECT_EQ(all_of(line.page), content) << name;
            ahead->pop();
        }
    }
    for (const bytes& name : names)
        std::remove(name.c_str());
}

TEST(ReadAhead, APageChangedAfterItWasBegunIsReadAgainWhole) {
    const bytes name = "read_ahead_test_changing.htm";
    const bytes before = numbered_lines(3 * queued_line::first_block_size);
    const bytes after = "<changed>\n" + numbered_lines(2 * queued_line::first_block_size);
    for (const bool same_size : {false, true}) {
        write_file(name, before);
        auto resolver = std::make_unique<page_resolver>(file_identity{});
        auto ahead = std::make_unique<read_ahead>(*resolver, file_identity{}, helper_counts{3, 3});
        ahead->push(line_task::open, {name, line_kind::bytes});
        let_helpers_work();
        // In place, as an editor that keeps the file saves it.
        std::FILE* f = std::fopen(name.c_str(), "r+b");
        ASSERT_TRUE(f);
        const bytes now = same_size ? bytes(before.size(), 'z') : after;
        std::fwrite(now.data(), 1, now.size(), f);
        std::fclose(f);
        if (!same_size)
            std::filesystem::resize_file(name, now.size());
        const queued_line& line = ahead->front();
        EXPECT_EQ(all_of(line.page), now) << (same_size ? "rewritten" : "rewritten shorter");
        ahead->pop();
    }
    std::remove(name.c_str());
}

#ifndef _WIN32
// Where the run's own open finds no descriptor free because helpers hold
// pages ahead, they give theirs back and it is tried again: the run never
// fails for the help it has.
TEST(ReadAhead, HelpersGiveBackTheirFilesWhereTheRunNeedsOne) {
    const bytes content = numbered_lines(3 * queued_line::first_block_size);
    std::vector<bytes> names;
    for (int i = 0; i < 4; ++i) {
        names.push_back("read_ahead_test_held_" + std::to_string(i) + ".htm");
        write_file(names.back(), content);
    }
    auto resolver = std::make_unique<page_resolver>(file_identity{});
    auto ahead = std::make_unique<read_ahead>(*resolver, file_identity{}, helper_counts{3, 3});
    // A device is left to the run, which opens it while the helpers hold
    // the large pages after it.
    ahead->push(line_task::open, {"/dev/null", line_kind::bytes});
    for (const bytes& name : names)
        ahead->push(line_task::open, {name, line_kind::bytes});
    let_helpers_work();
    // Every descriptor taken but those the helpers hold.
    std::vector<unique_file> taken;
    while (std::FILE* f = std::fopen("/dev/null", "rb"))
        taken.emplace_back(f);
    const queued_line& device = ahead->front();
    EXPECT_EQ(device.page.state, page_state::opened) << "the run's own open failed";
    ahead->pop();
    taken.clear();
    for (const bytes& name : names) {
        const queued_line& line = ahead->front();
        ASSERT_EQ(line.page.state, page_state::opened) << name;
        EXPECT_EQ(all_of(line.page), content) << name;
        ahead->pop();
    }
    for (const bytes& name : names)
        std::remove(name.c_str());
}
#endif

}  // namespace
