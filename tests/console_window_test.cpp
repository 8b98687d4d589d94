// Whether the run ends by keeping its console window open: only after the
// usage text, where the window is the tool's own and a key can be read there.

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "console_window.h"

namespace {

struct window_case {
    std::string label;
    bool showed_usage;
    std::size_t processes;
    bool input_is_console;
    bool output_is_console;
    bool kept_open;
};

TEST(KeepsWindowOpen, OnlyAfterTheUsageTextInTheToolsOwnConsole) {
    const std::vector<window_case> cases = {
        {"double click or a list dropped: usage in its own window", true, 1, true, true, true},
        {"usage in cmd", true, 2, true, true, false},
        {"usage in a script's pipeline in cmd", true, 3, true, true, false},
        {"usage, output redirected", true, 1, true, false, false},
        {"usage, input redirected", true, 1, false, true, false},
        {"usage, both redirected", true, 1, false, false, false},
        {"usage, no console at all", true, 0, false, false, false},
        {"usage, no count told, the streams consoles", true, 0, true, true, false},
        // Two arguments: the Task Scheduler, start and Start-Process give the
        // tool a console of its own too, which nobody may see.
        {"two arguments in its own window", false, 1, true, true, false},
        {"two arguments in cmd", false, 2, true, true, false},
        {"two arguments, redirected", false, 1, false, false, false},
    };
    for (const window_case& c : cases)
        EXPECT_EQ(keeps_window_open(c.showed_usage, c.processes, c.input_is_console, c.output_is_console),
                  c.kept_open)
            << c.label;
}

}  // namespace
