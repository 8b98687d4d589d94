#pragma once

// Whether the run ends by keeping its console window open. Started from
// Explorer (a double click, or a list dropped onto the program), the tool
// gets a console window of its own, which closes as soon as the run ends:
// its messages, the usage text above all, would be gone before they could
// be read. There the run ends by asking for a key and waiting for it.
// Anywhere else it never waits: in a window shared with cmd, a script or
// another program, that window stays open anyway, and a pipe or a
// redirection has nobody to press a key.

#include <cstddef>

// `processes_on_console`: how many processes the console has, the tool
// included, or 0 where it has none. The window is the tool's own where the
// tool is the console's only process and both standard input and standard
// output are that console: a key can be read there, and what the run said
// is on the screen.
bool keeps_window_open(std::size_t processes_on_console, bool input_is_console, bool output_is_console);
