#include "messages.h"

#include <cstdio>

#include "encoding.h"

void reporter::say(std::string_view text) {
    if (console_)
        write_to_console(text, byte_text::windows_1252);
    else
        std::fwrite(text.data(), 1, text.size(), stdout);
}

void reporter::say_count(int count) {
    char line[32];
    const int size = std::snprintf(line, sizeof line, message::count.data(), count);
    say({line, static_cast<std::size_t>(size)});
}

void reporter::say_name(const list_line& line, const native_char* found) {
    if (!console_)
        std::fwrite(line.text.data(), 1, line.text.size(), stdout);
    else if (found)
        write_to_console(native_view(found));
    else if (line.kind != line_kind::bytes || is_valid_utf8(line.text))
        write_to_console(line.text, byte_text::utf8);
    else
        write_to_console(line.text, byte_text::ansi);
}

void reporter::say(const page_message& message, const list_line& line, const native_char* found) {
    say(message.before);
    say_name(line, found);
    say(message.after);
}

void reporter::say(const page_message& message, list_reader& list, const list_line& start) {
    say(message.before);
    say_name(start, nullptr);
    for (std::string_view more; !(more = list.more_of_line()).empty();)
        say_name({more, start.kind}, nullptr);
    say(message.after);
}
