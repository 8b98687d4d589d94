// Linux and other POSIX systems: names are bytes, files pass unchanged.

#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstring>

#include "encoding.h"
#include "platform.h"

int main(int argc, char* argv[]) { return run(argc, argv); }

const bool text_mode_files = false;

std::FILE* open_file(const char* name, const char* mode) { return std::fopen(name, mode); }

namespace {

file_identity from_status(const struct stat& status) {
    return {true, S_ISDIR(status.st_mode), S_ISREG(status.st_mode),
            static_cast<std::uint64_t>(status.st_dev), static_cast<std::uint64_t>(status.st_ino)};
}

// Writes `text` as UTF-8, read by `decode`, a stretch at a time.
void write_transcoded(std::string_view text, decoder decode) {
    constexpr std::size_t stretch = 4096;
    char utf8[4 * stretch];
    for (std::size_t at = 0; at < text.size(); at += stretch) {
        const auto size = transcode(text.substr(at, stretch), decode, std::span<char>(utf8));
        std::fwrite(utf8, 1, *size, stdout);
    }
}

}  // namespace

file_identity identify(std::FILE* stream) {
    struct stat status;
    return fstat(fileno(stream), &status) == 0 ? from_status(status) : file_identity{};
}

file_identity identify(const char* name) {
    struct stat status;
    return stat(name, &status) == 0 ? from_status(status) : file_identity{};
}

// Names here are UTF-8 by custom.
std::optional<std::size_t> from_code_page(code_page page, std::string_view text, std::span<char> out) {
    return transcode(text, page == code_page::ansi ? decode_windows_1252 : decode_cp850, out);
}

bool output_is_console() {
    if (!isatty(STDOUT_FILENO) || !std::setlocale(LC_CTYPE, ""))
        return false;
    return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
}

void write_to_console(std::string_view text, byte_text encoding) {
    if (encoding == byte_text::utf8)
        std::fwrite(text.data(), 1, text.size(), stdout);
    else
        write_transcoded(text, decode_windows_1252);
}

void write_to_console(std::string_view name) {
    write_to_console(name, is_valid_utf8(name) ? byte_text::utf8 : byte_text::ansi);
}
