#pragma once

// Whether the run ends by keeping its console window open. Started from
// Explorer (a double click, or a list dropped onto the program), the tool
// gets a console window of its own, which closes as soon as the run ends:
// the usage text, which is all such a start can bring, would be gone before
// it could be read. There the run ends by asking for a key and waiting for
// it. Anywhere else it never waits: in a window shared with cmd, a script or
// another program, that window stays open anyway, and a pipe or a
// redirection has nobody to press a key.
//
// A run given its two arguments never waits, whatever it ends with: the
// Task Scheduler, `start` and `Start-Process` give the program a console of
// its own as well, often one nobody sees, and a run that waited there would
// never end.

#include <cstddef>

// `showed_usage`: the run was given the wrong number of arguments and said
// so. `processes_on_console`: how many processes the console has, the tool
// included, or 0 where it has none. The window is the tool's own where the
// tool is the console's only process and both standard input and standard
// output are that console: a key can be read there, and what the run said
// is on the screen.
bool keeps_window_open(bool showed_usage, std::size_t processes_on_console, bool input_is_console,
                       bool output_is_console);
