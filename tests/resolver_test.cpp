// The names a line of the list may mean.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "resolver.h"
#include "same_file.h"
#include "stream_sink.h"
#include "temporary_file.h"

namespace {

TEST(NameCandidates, EachNameOnceInOrder) {
    auto names = std::make_unique<name_candidates>();
    const auto add = [&](const char* text) {
        const std::string_view ascii(text);
        names->add(native_view(std::basic_string<native_char>(ascii.begin(), ascii.end())));
    };
    add("b");
    add("a");
    add("b");
    add("c");
    ASSERT_EQ(names->size(), 3u);
    EXPECT_EQ(names->view(0).size(), 1u);
    EXPECT_EQ(names->view(1)[0], native_char('a'));
    EXPECT_EQ(names->view(2)[0], native_char('c'));
    EXPECT_EQ(names->view(2).data()[1], native_char(0));  // zero-terminated for the system
    names->add(std::basic_string<native_char>(name_candidates::longest_name + 1, 'x'));
    EXPECT_EQ(names->size(), 3u);  // no system opens it
}

// A list made on Windows, read where text files keep their CRs: each name of
// the line comes first as it stands, then without the CR.
TEST(PageResolver, ALineEndingInCrMeansItsNameWithoutItNext) {
    auto resolver = std::make_unique<page_resolver>(file_identity{});
    for (const std::string_view text : {"a.htm\r", "\xDC" "bersicht.htm\r"}) {
        const name_candidates& names = resolver->names_of({text, line_kind::bytes});
        ASSERT_GE(names.size(), 2u) << text;
        ASSERT_EQ(names.size() % 2, 0u) << text;
        const std::size_t half = names.size() / 2;
        for (std::size_t i = 0; i < half; ++i) {
            const native_view whole = names.view(i);
            ASSERT_FALSE(whole.empty());
            EXPECT_EQ(whole.back(), native_char('\r'));
            EXPECT_EQ(names.view(half + i), whole.substr(0, whole.size() - 1));
        }
    }
    // A CR in a UTF-16 list is part of the name: its line ends are CR LF or LF.
    EXPECT_EQ(resolver->names_of({"a.htm\r", line_kind::unicode}).size(), 1u);
    EXPECT_EQ(resolver->names_of({"a.htm", line_kind::bytes}).size(), 1u);
}

// Whether a page is the output, as the answers of the system have it: a
// file whose answers come one a question, the last one again after them.
class scripted_file final : public file_to_ask {
public:
    scripted_file(std::vector<file_identity> answers, std::optional<native_string> path = std::nullopt)
        : answers_(std::move(answers)), path_(std::move(path)) {}
    file_identity identity_now() const override {
        ++asked;
        return answers_.empty() ? file_identity{} : answers_[std::min(asked, answers_.size()) - 1];
    }
    std::optional<native_string> final_path() const override {
        ++asked;
        return path_;
    }
    mutable std::size_t asked = 0;

private:
    std::vector<file_identity> answers_;
    std::optional<native_string> path_;
};

file_identity file_numbered(std::uint64_t index, std::uint64_t size, std::uint64_t changed = 100,
                            std::uint64_t links = 1) {
    file_identity identity;
    identity.known = identity.is_regular = true;
    identity.volume = 7;
    identity.index = index;
    identity.size = size;
    identity.written = 50;
    identity.changed = changed;
    identity.links = links;
    return identity;
}

native_string path_named(std::string_view ascii) { return native_string(ascii.begin(), ascii.end()); }

TEST(SameFile, IndexesSizesTimesAndFinalPathsDecide) {
    const file_identity other_volume = [] {
        file_identity identity = file_numbered(3, 10);
        identity.volume = 8;
        return identity;
    }();
    const file_identity partial = [] {
        file_identity identity = file_numbered(3, 10);
        identity.partial = true;
        return identity;
    }();
    const file_identity gone;
    struct sameness_case {
        const char* label;
        file_identity page_then, output_then;
        std::vector<file_identity> page_answers, output_answers;
        std::optional<native_string> page_path, output_path;
        bool same;
        bool asked;  // whether the system was asked anything more
    };
    const std::vector<sameness_case> cases = {
        {"another index", file_numbered(3, 10), file_numbered(4, 10), {}, {}, {}, {}, false, false},
        {"another volume", other_volume, file_numbered(3, 10), {}, {}, {}, {}, false, false},
        {"told apart already", partial, file_numbered(3, 10), {}, {}, {}, {}, false, false},
        {"no index against an index", file_numbered(0, 10), file_numbered(4, 10), {}, {}, {}, {}, false, false},
        // One index for many files: sizes and times, asked now, decide.
        {"a shared index, the same version", file_numbered(3, 1), file_numbered(3, 1), {file_numbered(3, 90)},
         {file_numbered(3, 90)}, {}, {}, true, true},
        {"a shared index, another size", file_numbered(3, 10), file_numbered(3, 10), {file_numbered(3, 10)},
         {file_numbered(3, 20)}, {}, {}, false, true},
        {"a shared index, another change time", file_numbered(3, 10), file_numbered(3, 10),
         {file_numbered(3, 10, 101)}, {file_numbered(3, 10)}, {}, {}, false, true},
        // The output grew while the page was asked: what the page says is
        // compared with what the output said at the same moment.
        {"the output written while the page is asked", file_numbered(3, 10), file_numbered(3, 10),
         {file_numbered(3, 20), file_numbered(3, 30)},
         {file_numbered(3, 10), file_numbered(3, 20), file_numbered(3, 30)}, {}, {}, true, true},
        {"the output never the same twice", file_numbered(3, 10), file_numbered(3, 10), {file_numbered(3, 10)},
         [] {
             std::vector<file_identity> growing;
             for (std::uint64_t size = 1; size < 1000; ++size)
                 growing.push_back(file_numbered(3, size));
             return growing;
         }(),
         {}, {}, true, true},
        {"the output telling nothing now", file_numbered(3, 10), file_numbered(3, 10), {file_numbered(3, 10)},
         {gone}, {}, {}, true, true},
        {"the page gone meanwhile", file_numbered(3, 10), file_numbered(3, 10), {gone}, {file_numbered(3, 10)}, {}, {},
         false, true},
        // No index at all: the final paths decide, whatever the versions,
        // unless a file has more names than its final path.
        {"no index, one final path", file_numbered(0, 10), file_numbered(0, 10), {file_numbered(0, 10)},
         {file_numbered(0, 99)}, path_named("/m/out.htm"), path_named("/m/out.htm"), true, true},
        {"no index, two final paths", file_numbered(0, 10), file_numbered(0, 10), {file_numbered(0, 10)},
         {file_numbered(0, 10)}, path_named("/m/a.htm"), path_named("/m/out.htm"), false, true},
        {"no index, two final paths, two names, one version", file_numbered(0, 10, 100, 2), file_numbered(0, 10, 100, 2),
         {file_numbered(0, 10, 100, 2)}, {file_numbered(0, 10, 100, 2)}, path_named("/m/hard.htm"),
         path_named("/m/out.htm"), true, true},
        {"no index, two final paths, two names, two versions", file_numbered(0, 10, 100, 2), file_numbered(0, 10),
         {file_numbered(0, 10, 100, 2)}, {file_numbered(0, 11)}, path_named("/m/a.htm"), path_named("/m/out.htm"),
         false, true},
        {"no index and no final path", file_numbered(0, 10), file_numbered(0, 10), {file_numbered(0, 10)},
         {file_numbered(0, 11)}, std::nullopt, path_named("/m/out.htm"), false, true},
        {"no index and no final path, the same version", file_numbered(0, 10), file_numbered(0, 10),
         {file_numbered(0, 10)}, {file_numbered(0, 10)}, path_named("/m/out.htm"), std::nullopt, true, true},
    };
    for (const sameness_case& c : cases) {
        const scripted_file page(c.page_answers, c.page_path);
        const scripted_file output(c.output_answers, c.output_path);
        EXPECT_EQ(same_file(c.page_then, page, c.output_then, output), c.same) << c.label;
        EXPECT_EQ(page.asked + output.asked > 0, c.asked) << c.label;
    }
}

namespace fs = std::filesystem;

// A folder of its own for each test, as the current folder.
class InAFolder : public testing::Test {
protected:
    void SetUp() override {
        before_ = fs::current_path();
        // A folder of each test's own: the tests run side by side, each in
        // a process of its own.
        const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
        folder_ = fs::temp_directory_path() /
                  ("resolver_test_" + std::string(test->test_suite_name()) + "_" + test->name() + "_" +
                   std::to_string(std::random_device()()));
        fs::create_directories(folder_);
        fs::current_path(folder_);
    }
    void TearDown() override {
        fs::current_path(before_);
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }

private:
    fs::path before_;
    fs::path folder_;
};

bytes name_of(const opened_page& page) {
    const native_view name = page.name.view();
    return bytes(name.begin(), name.end());  // the names here are ASCII
}

// What decides where a file system gives no file numbers: a name and the
// open file it leads to come to one path, whatever way the name takes.
using FinalPaths = InAFolder;
TEST_F(FinalPaths, EveryWayToAFileComesToOnePath) {
    write_file("a.htm", "a\n");
    write_file("b.htm", "b\n");
    fs::create_directory("sub");
    const auto path_of = [](const char* name) {
        const std::string ascii(name);
        return final_path(native_string(ascii.begin(), ascii.end()).c_str());
    };
    const std::optional<native_string> a = path_of("a.htm");
    ASSERT_TRUE(a);
    EXPECT_EQ(path_of("./a.htm"), a);
    EXPECT_EQ(path_of("sub/../a.htm"), a);
    if (names_are_bytes) {
        fs::create_symlink("a.htm", "link.htm");
        EXPECT_EQ(path_of("link.htm"), a);
    }
    const unique_file open_a(std::fopen("a.htm", "rb"));
    ASSERT_TRUE(open_a);
    EXPECT_EQ(final_path(open_a.get()), a);
    EXPECT_NE(path_of("b.htm"), a);
    EXPECT_FALSE(path_of("missing.htm"));
    if (names_are_bytes) {
        // An open file that no name leads to any more has no final path,
        // not even that of a file named as the system marks it.
        write_file("gone.htm", "gone\n");
        const unique_file open_gone(std::fopen("gone.htm", "rb"));
        ASSERT_TRUE(open_gone);
        fs::remove("gone.htm");
        write_file("gone.htm (deleted)", "other\n");
        EXPECT_TRUE(path_of("gone.htm (deleted)"));
        EXPECT_FALSE(final_path(open_gone.get()));
    }
}

// Read ahead opens a page by its own, careful way: where it opens one at
// all, it is the page the run would open, by the same name.
using ResolverOpening = InAFolder;
TEST_F(ResolverOpening, ReadAheadOpensWhatTheRunOpensOrLeavesIt) {
    write_file("page.htm", "<body>\npage\n</body>\n");
    write_file("out.htm", "");
    fs::create_directory("folder");
    write_file("folder/inner.htm", "inner\n");
    unique_file output(std::fopen("out.htm", "ab"));
    ASSERT_TRUE(output);
    const file_identity output_identity = identify(output.get());
    struct line_case {
        const char* line;
        page_state run;  // what the run finds; read ahead finds the same, or leaves it
        bool opened_ahead;
    };
    std::vector<line_case> cases = {
        {"page.htm", page_state::opened, true},
        {"folder/../page.htm", page_state::opened, true},
        {"folder/inner.htm", page_state::opened, true},
        {"missing.htm", page_state::no_file, false},
        {"folder", page_state::no_file, false},
        {"page.htm/x", page_state::no_file, false},
        {"", page_state::no_file, false},
        {"out.htm", page_state::is_output, false},
        {"./out.htm", page_state::is_output, false},
    };
    if (names_are_bytes) {
        // A CR LF list read where CRs are kept: the name without the CR.
        cases.push_back({"page.htm\r", page_state::opened, true});
        fs::create_symlink("page.htm", "link.htm");
        fs::create_symlink("folder", "folder_link");
        fs::create_symlink("gone.htm", "dangling.htm");
        fs::create_symlink("out.htm", "out_link.htm");
        fs::create_symlink("/dev/null", "device.htm");
        cases.push_back({"link.htm", page_state::opened, true});
        cases.push_back({"folder_link/inner.htm", page_state::opened, true});
        cases.push_back({"folder_link", page_state::no_file, false});
        cases.push_back({"dangling.htm", page_state::no_file, false});
        cases.push_back({"out_link.htm", page_state::is_output, false});
        // Not a plain file: the run reads it to its end; read ahead never
        // opens it.
        cases.push_back({"device.htm", page_state::opened, false});
    }
    auto resolver = std::make_unique<page_resolver>(output_identity);
    auto run_page = std::make_unique<opened_page>();
    auto ahead_page = std::make_unique<opened_page>();
    for (const line_case& c : cases) {
        const list_line line{c.line, line_kind::bytes};
        resolver->open(line, *run_page, opening::any_file);
        resolver->open(line, *ahead_page, opening::plain_file_only);
        EXPECT_EQ(run_page->state, c.run) << c.line;
        if (c.opened_ahead) {
            ASSERT_EQ(ahead_page->state, page_state::opened) << c.line;
            EXPECT_EQ(name_of(*ahead_page), name_of(*run_page)) << c.line;
            EXPECT_EQ(ahead_page->name.without_trailing_cr(), run_page->name.without_trailing_cr()) << c.line;
            EXPECT_EQ(ahead_page->identity.size, run_page->identity.size) << c.line;
            EXPECT_EQ(ahead_page->read_limit, run_page->read_limit) << c.line;
        } else {
            EXPECT_NE(ahead_page->state, page_state::opened) << c.line;
            EXPECT_TRUE(ahead_page->state == run_page->state || ahead_page->state == page_state::no_file ||
                        ahead_page->state == page_state::not_opened_ahead)
                << c.line;
            EXPECT_FALSE(ahead_page->file) << c.line;
        }
    }
}

// A page is read up to the size it had when it was opened, and one byte
// more: a page that has grown since gives that byte, one that has shrunk
// ends before its limit, and either is marked to be read again; what is
// added to it is never followed. By the run, which reads it all at its turn,
// and ahead, where a small page is read whole at once.
using ReadLimit = InAFolder;
TEST_F(ReadLimit, APageThatChangedSizeSinceItsOpenIsSeenByItsOneRead) {
    const bytes page = "<body>\nsmall\nlast\n</body>\n";
    struct size_case {
        const char* label;
        const char* now;  // the page rewritten in place after its open
        bool size_changed;
    };
    const std::vector<size_case> cases = {
        {"unchanged", nullptr, false},
        {"grown", "<body>\nsmall\nlast\nmore lines\n</body>\n", true},
        {"shrunk", "<body>\ns\n</body>\n", true},
        {"same size, other bytes", "<body>\nSMALL\nLAST\n</body>\n", false},
    };
    for (const opening how : {opening::any_file, opening::plain_file_only}) {
        for (const size_case& c : cases) {
            SCOPED_TRACE(std::string(c.label) + (how == opening::any_file ? ", by the run" : ", ahead"));
            write_file("changing.htm", page);
            auto resolver = std::make_unique<page_resolver>(file_identity{});
            auto opened = std::make_unique<opened_page>();
            resolver->open({"changing.htm", line_kind::bytes}, *opened, how);
            ASSERT_EQ(opened->state, page_state::opened);
            EXPECT_EQ(opened->read_limit, page.size());
            if (c.now) {
                // In place: the open file is the one rewritten.
                std::FILE* rewrite = std::fopen("changing.htm", "r+b");
                ASSERT_TRUE(rewrite);
                ASSERT_EQ(std::fwrite(c.now, 1, std::strlen(c.now), rewrite), std::strlen(c.now));
                std::fclose(rewrite);
                std::filesystem::resize_file("changing.htm", std::strlen(c.now));
            }
            file out(std::tmpfile());
            stream_sink sink(out.get(), false);
            if (how == opening::plain_file_only) {
                std::vector<char> block(65536);
                page_resolver::read_first_bytes(*opened, block);
                EXPECT_EQ(opened->size_changed, c.size_changed);
                EXPECT_EQ(static_cast<bool>(opened->file), c.size_changed) << "closed only where read whole";
            } else {
                page_resolver::note_bytes_read(
                    *opened, copy_body(opened->file.get(), opened->first_bytes, sink, false, opened->left_to_read()));
                EXPECT_EQ(opened->size_changed, c.size_changed);
            }
            EXPECT_EQ(page_resolver::unchanged_since_first_read(*opened), !c.size_changed);
            if (c.size_changed) {
                // Read again from its start, it is the page as it is now.
                ASSERT_TRUE(page_resolver::reread_if_changed(*opened));
                EXPECT_FALSE(opened->size_changed);
                EXPECT_EQ(opened->read_limit, std::strlen(c.now));
                file again(std::tmpfile());
                stream_sink again_sink(again.get(), false);
                page_resolver::note_bytes_read(
                    *opened, copy_body(opened->file.get(), opened->first_bytes, again_sink, false, opened->left_to_read()));
                EXPECT_TRUE(page_resolver::unchanged_since_first_read(*opened));
                const bytes now = c.now;
                EXPECT_EQ(contents(again.get()), now.substr(7, now.size() - 7 - 8));
            } else if (how == opening::any_file) {
                EXPECT_EQ(contents(out.get()), bytes(c.now ? c.now : page.c_str()).substr(7, page.size() - 7 - 8));
            }
        }
    }
}

// A page of more than one read may end its copy at its end marker, short of
// its read limit: that is no sign that it shrank, also where the system
// told no version of it. Only a page read in one read is read to its end.
TEST_F(ReadLimit, OnlyAPageReadInOneReadIsTakenAsShrunkForEndingShort) {
    for (const std::uint64_t limit : {std::uint64_t{1000}, std::uint64_t{builtin_block} - 1,
                                      std::uint64_t{builtin_block}, std::uint64_t{3} * builtin_block}) {
        opened_page page;
        page.read_limit = limit;
        page_resolver::note_bytes_read(page, 500);
        EXPECT_EQ(page.size_changed, limit < builtin_block) << limit;
        EXPECT_EQ(page_resolver::unchanged_since_first_read(page), limit >= builtin_block) << limit;
        page_resolver::note_bytes_read(page, limit + 1);
        EXPECT_TRUE(page.size_changed) << "a byte past the limit: grown, " << limit;
    }
}

}  // namespace
