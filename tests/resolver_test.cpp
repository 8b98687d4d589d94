// The names a line of the list may mean.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "resolver.h"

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

}  // namespace
