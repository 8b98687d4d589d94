#include "messages.h"

#include <cstdio>

#include "encoding.h"
#include "terminal_text.h"

namespace {

// Characters on their way to the console, a stretch at a time. A name's
// characters that would act on the terminal go as their stand-ins.
class console_text {
public:
    ~console_text() { flush(); }

    void put(char32_t character) {
        if (size_ == stretch)
            flush();
        characters_[size_++] = character;
    }

    void put_of_name(char32_t character) {
        if (!acts_on_terminal(character))
            return put(character);
        char room[longest_stand_in];
        for (const char ascii : stand_in(character, room))
            put(static_cast<unsigned char>(ascii));
    }

    void put_text(std::string_view text, decoder decode) {
        for (std::size_t at = 0; at < text.size();)
            put(decode(text, at));
    }

    void put_name(std::string_view text, decoder decode) {
        for (std::size_t at = 0; at < text.size();)
            put_of_name(decode(text, at));
    }

    // A native name: UTF-16 on Windows, kept little-endian in memory there;
    // bytes on Linux, UTF-8 by custom, or else in the ANSI code page.
    template <typename Unit>
    void put_name(std::basic_string_view<Unit> name) {
        if constexpr (sizeof(Unit) == 2) {
            const std::string_view bytes(reinterpret_cast<const char*>(name.data()), 2 * name.size());
            bool broken = false;
            for (std::size_t at = 0; at < bytes.size();)
                put_of_name(decode_utf16(bytes, at, byte_order::little_endian, broken));
        } else if (is_valid_utf8(name)) {
            put_name(name, decode_utf8);
        } else {
            put_ansi_name(name);
        }
    }

    // Bytes in the system's ANSI code page, which only the system can read
    // (it may have two bytes to a character).
    void put_ansi_name(std::string_view text) {
        constexpr std::size_t part = 1024;
        // Any code page's character takes at most three bytes in UTF-8, and
        // at most one UTF-16 unit to a byte.
        native_char name[3 * part];
        for (std::size_t at = 0; at < text.size(); at += part) {
            const auto size = from_code_page(code_page::ansi, text.substr(at, part), name);
            put_name(native_view(name, size.value_or(0)));
        }
    }

private:
    void flush() {
        write_to_console({characters_, size_});
        size_ = 0;
    }

    static constexpr std::size_t stretch = 1024;
    char32_t characters_[stretch];
    std::size_t size_ = 0;
};

}  // namespace

void reporter::say(std::string_view text) {
    if (console_)
        console_text().put_text(text, decode_windows_1252);
    else
        std::fwrite(text.data(), 1, text.size(), stdout);
    // Out at once, whatever the run does before it ends.
    std::fflush(stdout);
}

void reporter::say_count(int count) {
    char line[32];
    const int size = std::snprintf(line, sizeof line, message::count.data(), count);
    say({line, static_cast<std::size_t>(size)});
}

void reporter::say_name(const list_line& line, const found_name* name) {
    if (!console_) {
        std::fwrite(line.text.data(), 1, line.text.size(), stdout);
        return;
    }
    console_text shown;
    if (name && name->found()) {
        shown.put_name(name->view());
        // The line as it stands, the CR that its name was found without
        // included.
        if (name->without_trailing_cr())
            shown.put_of_name('\r');
    } else if (line.kind != line_kind::bytes || is_valid_utf8(line.text)) {
        shown.put_name(line.text, decode_utf8);
    } else {
        shown.put_ansi_name(line.text);
    }
}

void reporter::say(const page_message& message, const list_line& line, const found_name& name) {
    say(message.before);
    say_name(line, &name);
    say(message.after);
}

void reporter::start_long_line(const page_message& message, const list_line& start) {
    say(message.before);
    say_name(start, nullptr);
}

void reporter::go_on_with_long_line(const list_line& more) { say_name(more, nullptr); }

void reporter::end_long_line(const page_message& message) { say(message.after); }
