// A page that changes between its reads is copied again, whole, or not at
// all. The test's own page source changes the page on disk after its first
// read, so no timing is involved; each change is one of size, which every
// system's version tells at once, however coarse its clock.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "body.h"
#include "resolver.h"
#include "stream_sink.h"
#include "temporary_file.h"
#include "whole_version.h"

namespace {

namespace fs = std::filesystem;

// A stream as a page source that, after its first read, writes the page
// anew on disk as `next` (where there is one).
class changing_source final : public page_source {
public:
    changing_source(std::FILE* page, const fs::path& path, const bytes* next)
        : page_(page), path_(path), next_(next) {}

    std::size_t read(char* to, std::size_t wanted) override {
        const std::size_t got = std::fread(to, 1, wanted, page_);
        if (next_)
            write_file(path_, *next_);
        next_ = nullptr;
        return got;
    }

private:
    std::FILE* page_;
    fs::path path_;
    const bytes* next_;
};

class WholeVersion : public testing::Test {
protected:
    void SetUp() override {
        folder_ = fs::temp_directory_path() / ("whole_version_test_" + std::to_string(std::random_device()()));
        fs::create_directories(folder_);
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    fs::path path(const char* name) const { return folder_ / name; }

private:
    fs::path folder_;
};

// The open file itself made `now`, as an editor that saves in place does.
void rewrite_in_place(const fs::path& path, const bytes& now) {
    unique_file file(std::fopen(path.string().c_str(), "r+b"));
    ASSERT_TRUE(file);
    ASSERT_EQ(std::fwrite(now.data(), 1, now.size(), file.get()), now.size());
    file.reset();
    fs::resize_file(path, now.size());
}

bytes page_of(const bytes& body) { return "<head>\n<body>\n" + body + "</body>\n"; }

// Lines of one version, each of `tag`: a page of old and new lines together
// shows as both tags.
bytes lines_of(const char* tag, std::size_t size) {
    bytes body;
    for (std::size_t i = 0; body.size() < size; ++i)
        body += std::to_string(i) + " " + tag + " line\n";
    return body;
}

// What the output holds of the page in the end: none of it, what was written
// of it (a mix), or one version whole: the old one (0) or the nth new one.
constexpr int nothing = -1;
constexpr int as_written = -2;

TEST_F(WholeVersion, APageChangedBetweenItsReadsIsCopiedAgainWholeOrNotAtAll) {
    const std::size_t large = 2 * builtin_block + 1000;  // three of the run's reads
    const std::size_t read_ahead = 4 * 65536;            // its first bytes ahead, then one read
    struct change_case {
        const char* label;
        std::size_t old_size;
        bool read_ahead;      // its first 64 KiB read as a helper reads them
        std::size_t changes;  // copies during which it changes, after their first read
        bool output_can_go_back;
        copy_outcome outcome;
        std::size_t copies;
        int left;  // of the page, in the output
        // Rewritten after its open and before its first read, with a new
        // version that is `step` bytes larger (smaller where negative).
        bool before_first_read = false;
        long step = 1000;
        // The old version is exactly `old_size` bytes, the page's head and
        // end line counted.
        bool exact_size = false;
    };
    const std::vector<change_case> cases = {
        {"unchanged", large, false, 0, true, copy_outcome::copied, 1, 0},
        {"changed once", large, false, 1, true, copy_outcome::copied, 2, 1},
        {"changed twice", large, false, 2, true, copy_outcome::copied, 3, 2},
        {"keeps changing", large, false, 3, true, copy_outcome::page_unreadable, 3, nothing},
        {"changed, into a pipe", large, false, 1, false, copy_outcome::page_unreadable, 1, as_written},
        {"unchanged, into a pipe", large, false, 0, false, copy_outcome::copied, 1, 0},
        {"read ahead, changed once", read_ahead, true, 1, true, copy_outcome::copied, 2, 1},
        // Read in one read: one version, whatever comes after it.
        {"read in one read", builtin_block - 100, false, 1, true, copy_outcome::copied, 1, 0},
        // Its one read asks a byte past its size at the open: one that has
        // grown gives it, one that has shrunk ends before. By the run, the
        // page is copied again; ahead, it is read again before it is copied.
        {"grown before its one read", 3000, false, 0, true, copy_outcome::copied, 2, 1, true},
        {"shrunk before its one read", 3000, false, 0, true, copy_outcome::copied, 2, 1, true, -1000},
        {"grown by a byte before its one read", 3000, false, 0, true, copy_outcome::copied, 2, 1, true, 1},
        {"grown before its one read, into a pipe", 3000, false, 0, false, copy_outcome::page_unreadable, 1,
         as_written, true},
        {"read ahead, grown before its first read", 3000, true, 0, true, copy_outcome::copied, 1, 1, true},
        {"read ahead, shrunk before its first read", 3000, true, 0, true, copy_outcome::copied, 1, 1, true, -1000},
        // A large page's version is taken at its first read, not its open.
        {"large, grown before its first read", large, false, 0, true, copy_outcome::copied, 1, 1, true},
        // Exactly the block a helper reads: its first read cannot ask the
        // byte past it, so it is never taken as read whole.
        {"read ahead, a block's size, grown before its first read", 65536, true, 0, true, copy_outcome::copied, 1, 1,
         true, 1000, true},
    };
    for (const change_case& c : cases) {
        SCOPED_TRACE(c.label);
        // The old version, then each new one of another size, so that its
        // version differs.
        std::vector<bytes> bodies;
        const std::size_t new_versions = c.changes + (c.before_first_read ? 1 : 0);
        if (c.exact_size)
            bodies.push_back(lines_of("old", c.old_size).substr(0, c.old_size - page_of("").size() - 1) + "\n");
        for (std::size_t i = bodies.size(); i <= new_versions; ++i)
            bodies.push_back(lines_of(i == 0 ? "old" : ("new" + std::to_string(i)).c_str(),
                                      static_cast<std::size_t>(static_cast<long>(c.old_size) + c.step * static_cast<long>(i))));
        write_file(path("page.htm"), page_of(bodies[0]));
        if (c.exact_size) {
            ASSERT_EQ(page_of(bodies[0]).size(), c.old_size);
        }
        std::vector<bytes> versions;
        for (std::size_t i = 1; i < bodies.size(); ++i)
            versions.push_back(page_of(bodies[i]));
        const bytes earlier = "<html>\n<body>\nthe page before\n";
        write_file(path("out.htm"), earlier);
        unique_file output(std::fopen(path("out.htm").string().c_str(), "r+b"));
        ASSERT_TRUE(output);
        ASSERT_EQ(std::fseek(output.get(), 0, SEEK_END), 0);

        auto resolver = std::make_unique<page_resolver>(identify(output.get()));
        auto page = std::make_unique<opened_page>();
        const std::string name = path("page.htm").string();
        resolver->open({name, line_kind::bytes}, *page, c.read_ahead ? opening::plain_file_only : opening::any_file);
        ASSERT_EQ(page->state, page_state::opened);
        if (c.before_first_read) {
            rewrite_in_place(path("page.htm"), versions.front());
            versions.erase(versions.begin());
        }
        std::vector<char> first_block(65536);
        if (c.read_ahead) {
            page_resolver::read_first_bytes(*page, first_block);
            ASSERT_TRUE(page->file);
            ASSERT_TRUE(page_resolver::reread_if_changed(*page));
        }

        stream_sink sink(output.get(), false);
        std::size_t copies = 0;
        const copy_outcome outcome =
            copy_as_one_version(*page, sink, c.output_can_go_back, [&](opened_page& copied) {
                changing_source source(copied.file.get(), path("page.htm"),
                                       copies < versions.size() ? &versions[copies] : nullptr);
                ++copies;
                page_resolver::note_bytes_read(
                    copied, copy_body(&source, copied.first_bytes, sink, false, copied.left_to_read()));
                return std::ferror(copied.file.get()) ? copy_outcome::page_unreadable : copy_outcome::copied;
            });
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(copies, c.copies);
        const bytes written = contents(output.get());
        ASSERT_EQ(written.substr(0, earlier.size()), earlier) << "what came before the page stays";
        const bytes body = written.substr(earlier.size());
        const auto shows = [&](const char* tag) { return body.find(tag) != bytes::npos; };
        if (c.left == as_written) {
            EXPECT_TRUE(shows(c.before_first_read ? " new1 line" : " old line")) << "what was written of it stays";
        } else {
            const bytes expected = c.left == nothing ? bytes() : bodies[static_cast<std::size_t>(c.left)];
            EXPECT_EQ(body.size(), expected.size());
            EXPECT_TRUE(body == expected) << "old lines: " << shows(" old line") << ", new lines: " << shows(" new");
        }
    }
}

}  // namespace
