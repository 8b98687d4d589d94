#include "console_window.h"

bool keeps_window_open(std::size_t processes_on_console, bool input_is_console, bool output_is_console) {
    return processes_on_console == 1 && input_is_console && output_is_console;
}
