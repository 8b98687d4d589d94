// A large page read ahead in several blocks at once: what copy_body takes
// from it is the page, in order, read no further than told, however the
// reads fall.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "block_read_ahead.h"
#include "platform.h"
#include "stream_sink.h"
#include "temporary_file.h"

namespace {

const std::size_t block = block_read_ahead::buffer_size;

TEST(BlockReadAhead, GivesThePageInOrderUpToItsLimit) {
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
        {0, 3 * block + 1, 4096},        // stops short of the file's end
        {7, 9 * block - 7, 9 * block},   // all at once
        {0, content.size() + 5000, 65536},  // a limit past the end
    };
    for (const bool at_once : {true, false}) {
        for (const read_case& c : cases) {
            file page = file_holding(content);
            ASSERT_EQ(std::fseek(page.get(), static_cast<long>(c.start), SEEK_SET), 0);
            block_read_ahead source(page.get(), c.start, c.limit, at_once ? 0 : 2);
            // Where the system has handles for reads at given places.
            if (const read_handle probe = handle_for_reads_at(page.get()); probe != no_read_handle) {
                close_read_handle(probe);
                EXPECT_EQ(source.reading_ahead(), at_once);
            }
            bytes got;
            std::vector<char> room(c.chunk);
            for (std::size_t n; (n = source.read(room.data(), room.size())) > 0;)
                got.append(room.data(), n);
            const std::size_t expected = std::min(c.limit, content.size() - c.start);
            EXPECT_EQ(got.size(), expected) << c.start << "+" << c.limit << " by " << c.chunk;
            EXPECT_TRUE(got == content.substr(c.start, expected)) << c.start << "+" << c.limit << " by " << c.chunk;
            EXPECT_FALSE(source.failed());
        }
    }
}

TEST(BlockReadAhead, TheBodyIsTheSameAsReadInOneThread) {
    bytes page = "<html>\n<body>\n";
    for (int i = 0; page.size() < 12 * block; ++i)
        page += "line " + std::to_string(i) + (i % 997 ? "\n" : bytes(1500, 'w') + "\n");
    page += "</body>\n</html>\n";
    file plain = file_holding(page), plain_out(std::tmpfile());
    copy_body(plain.get(), plain_out.get(), false);
    for (const std::size_t first : {std::size_t{0}, std::size_t{65536}}) {
        file in = file_holding(page), out(std::tmpfile());
        ASSERT_EQ(std::fseek(in.get(), static_cast<long>(first), SEEK_SET), 0);
        block_read_ahead source(in.get(), first, page.size() - first, 0);
        stream_sink sink(out.get(), false);
        copy_body(&source, std::string_view(page).substr(0, first), sink, false, page.size() - first);
        EXPECT_TRUE(contents(out.get()) == contents(plain_out.get())) << first << " read before";
    }
}

TEST(BlockReadAhead, APageCutShortMeanwhileEndsWhereItEnds) {
    const bytes content = numbered_lines(16 * block);
    const auto name = std::filesystem::temp_directory_path() / "block_read_ahead_test.htm";
    for (const std::size_t cut : {std::size_t{0}, 3 * block, 5 * block + 17}) {
        {
            std::FILE* f = std::fopen(name.string().c_str(), "wb");
            ASSERT_TRUE(f);
            std::fwrite(content.data(), 1, content.size(), f);
            std::fclose(f);
        }
        std::FILE* page = std::fopen(name.string().c_str(), "rb");
        ASSERT_TRUE(page);
        // Cut before the reads begin: every block past the cut reads short.
        std::filesystem::resize_file(name, cut);
        bytes got;
        {
            block_read_ahead source(page, 0, content.size(), 0);
            std::vector<char> room(768 * 1024);
            for (std::size_t n; (n = source.read(room.data(), room.size())) > 0;)
                got.append(room.data(), n);
            EXPECT_FALSE(source.failed());
        }
        std::fclose(page);
        EXPECT_EQ(got.size(), cut);
        EXPECT_TRUE(got == content.substr(0, cut)) << "cut at " << cut;
    }
    std::filesystem::remove(name);
}

}  // namespace
