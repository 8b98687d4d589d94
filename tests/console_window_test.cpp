// Whether the run ends by keeping its console window open: only where the
// window is the tool's own and a key can be read there.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <tuple>
#include <vector>

#include "console_window.h"

namespace {

TEST(KeepsWindowOpen, OnlyTheToolsOwnConsoleOnBothStandardStreams) {
    // Label, processes on the console, input and output a console, whether
    // the window is kept open.
    const std::vector<std::tuple<std::string, std::size_t, bool, bool, bool>> cases = {
        {"started from Explorer", 1, true, true, true},
        {"run in cmd", 2, true, true, false},
        {"a script's pipeline in cmd", 3, true, true, false},
        {"output redirected", 1, true, false, false},
        {"input redirected", 1, false, true, false},
        {"both redirected", 1, false, false, false},
        {"no console at all", 0, false, false, false},
        {"no count told, the streams consoles", 0, true, true, false},
        {"in cmd, output redirected", 2, true, false, false},
    };
    for (const auto& [label, processes, input, output, kept] : cases)
        EXPECT_EQ(keeps_window_open(processes, input, output), kept) << label;
}

}  // namespace
