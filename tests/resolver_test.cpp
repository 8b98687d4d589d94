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

}  // namespace
