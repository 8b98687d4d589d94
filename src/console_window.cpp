/*
 * Decides from its four arguments alone; a process count of 0 or 2 gives false.
 */
#include "console_window.h"

bool keeps_window_open(bool showed_usage, std::size_t processes_on_console, bool input_is_console,
                       bool output_is_console) {
    return showed_usage && processes_on_console == 1 && input_is_console && output_is_console;
}
