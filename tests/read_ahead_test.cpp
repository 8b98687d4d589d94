// The ring that lines are read ahead into: what the run takes back is what
// it would have read itself, in list order, with helpers or without.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "read_ahead.h"

namespace {

using bytes = std::string;

bytes numbered(std::size_t size) {
    bytes text;
    for (std::size_t i = 0; text.size() < size; ++i)
        text += std::to_string(i) + "\n";
    text.resize(size);
    return text;
}

TEST(ReadAhead, LinesComeBackInOrderWithAndWithoutHelpers) {
    // Pages of every size around the first block, a line that names
    // nothing, and the look-ups of the same lines.
    std::vector<bytes> names;
    std::vector<bytes> contents;
    for (const std::size_t size : {std::size_t{0}, std::size_t{10}, ahead_line::first_block_size - 1,
                                   ahead_line::first_block_size, ahead_line::first_block_size + 1,
                                   std::size_t{300'000}}) {
        contents.push_back(numbered(size));
        names.push_back("read_ahead_test_" + std::to_string(size) + ".htm");
        std::FILE* f = std::fopen(names.back().c_str(), "wb");
        ASSERT_TRUE(f);
        std::fwrite(contents.back().data(), 1, contents.back().size(), f);
        std::fclose(f);
    }
    names.push_back("read_ahead_test_missing.htm");
    for (const std::size_t helpers : {std::size_t{0}, std::size_t{3}}) {
        std::size_t begun = 0;
        auto resolver = std::make_unique<page_resolver>(file_identity{});
        auto ahead = std::make_unique<read_ahead>(*resolver, file_identity{}, helpers);
        for (int round = 0; round < 2 * static_cast<int>(read_ahead::ring_size); ++round) {
            std::size_t added = 0;
            for (std::size_t i = 0; i < names.size() && !ahead->full(); ++i, ++added)
                ahead->add(round % 2 ? ahead_task::look_up : ahead_task::open, {names[i], line_kind::bytes});
            // Time for helpers to get ahead of the run, which would otherwise
            // do the lines itself.
            if (helpers > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            for (std::size_t i = 0; i < added; ++i) {
                ahead_line& line = ahead->oldest();
                EXPECT_EQ(line.line().text, names[i]);
                EXPECT_FALSE(line.is_output);
                if (round % 2 == 0 && i < contents.size() && line.begun) {
                    bytes got(line.first_block());
                    if (!line.whole) {
                        char rest[65536];
                        for (std::size_t n; (n = std::fread(rest, 1, sizeof rest, line.page.file.get())) > 0;)
                            got.append(rest, n);
                    }
                    EXPECT_EQ(got, contents[i]) << names[i] << " with " << helpers << " helpers";
                    ++begun;
                }
                if (i == contents.size()) {
                    EXPECT_FALSE(line.begun);  // left to the run
                }
                ahead->drop_oldest();
            }
            EXPECT_TRUE(ahead->empty());
        }
        // Without helpers the run opens every page itself; with them, they
        // begin the pages.
        if (helpers == 0) {
            EXPECT_EQ(begun, 0u);
        } else {
            EXPECT_GT(begun, 0u);
        }
    }
    for (const bytes& name : names)
        std::remove(name.c_str());
}

TEST(OutputWriter, WritesInOrderAndStopsAtAFailure) {
    const bytes text = numbered(3'000'000);
    for (const bool text_mode : {false, true}) {
        unique_file out(std::tmpfile());
        ASSERT_TRUE(out);
        {
            output_writer writer(out.get(), text_mode);
            for (std::size_t at = 0; at < text.size(); at += 700'000)
                ASSERT_TRUE(writer.pass(std::string_view(text).substr(at, 700'000)));
            EXPECT_TRUE(writer.settle());
        }
        std::fflush(out.get());
        std::rewind(out.get());
        bytes written(2 * text.size(), '\0');
        written.resize(std::fread(written.data(), 1, written.size(), out.get()));
        bytes expected = text;
        if (text_mode) {
            expected.clear();
            for (const char c : text)
                expected += c == '\n' ? bytes("\r\n") : bytes(1, c);
        }
        EXPECT_EQ(written, expected) << (text_mode ? "text mode" : "binary");
    }
    std::FILE* full = std::fopen("/dev/full", "wb");
    if (!full)
        GTEST_SKIP() << "no /dev/full";
    std::setvbuf(full, nullptr, _IONBF, 0);
    {
        output_writer writer(full, false);
        bool passed = true;
        for (int i = 0; i < 3 && passed; ++i)
            passed = writer.pass(text);
        EXPECT_FALSE(passed && writer.settle());
        EXPECT_FALSE(writer.settle());
    }
    std::fclose(full);
}

}  // namespace
