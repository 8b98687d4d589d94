// bodyweld: merges the bodies of the pages named in a list into one page.
//
// Every message goes to standard output, once, and a failure ends the run at
// once with status 1. After a failure the output keeps what was written so
// far; it is never deleted.

#include <cstdio>
#include <cstring>

#include "body.h"
#include "file_identity.h"

namespace {

// No file name longer than this opens on either platform (Windows' extended
// paths end at 32767 characters, Linux's at 4095 bytes), so a longer line of
// the list needs no room of its own: it names no file that can be opened.
constexpr std::size_t longest_name = 32767;

// Large enough to hold a name, its line feed and the closing zero.
char name[longest_name + 2];

// Collects small bodies into few large writes.
char output_buffer[64 * 1024];

// Reads the list's next line into `name`, without its line feed. A zero byte
// ends a name as it ends any C string; the rest of that line is skipped.
// A line too long for `name` leaves its start in `name`, its rest in the list.
enum class line { name, too_long, none };

line read_name(std::FILE* list) {
    name[sizeof name - 1] = '\n';  // fgets puts a zero here only if it fills `name`
    if (!std::fgets(name, sizeof name, list))
        return line::none;  // end of the list, or a read error
    const std::size_t length = std::strlen(name);
    const bool line_goes_on = name[sizeof name - 1] == '\0' && name[sizeof name - 2] != '\n';
    if (line_goes_on && length == sizeof name - 1)
        return line::too_long;
    if (line_goes_on)
        for (int c; (c = std::getc(list)) != EOF && c != '\n';) {
        }
    if (length > 0 && name[length - 1] == '\n')
        name[length - 1] = '\0';
    return line::name;
}

// A list line too long for `name` names no file that can be opened. The
// message still shows it whole: the rest comes straight from the list.
int report_unopenable_name(std::FILE* list) {
    std::printf("Konnte die Lese-Datei %s", name);
    for (int c; (c = std::getc(list)) != EOF && c != '\n' && c != '\0';)
        std::putchar(c);
    std::printf(" nicht finden!\n");
    return 1;
}

// Copies the body of the listed page `page_name` into the output. Returns 0,
// or 1 after reporting a failure.
int merge_page(const char* page_name, std::FILE* output, const file_identity& output_identity) {
    std::FILE* page = std::fopen(page_name, "r");
    const file_identity page_identity = page ? identify(page) : file_identity{};
    // A folder opens as a file on some systems, but holds no page on any.
    if (!page || page_identity.is_directory) {
        std::printf("Konnte die Lese-Datei %s nicht finden!\n", page_name);
        return 1;
    }
    // Reading the output while writing it would chase its own bytes for ever.
    if (same_file(page_identity, output_identity)) {
        std::printf("Die Lese-Datei %s ist die Output-Datei!\n", page_name);
        return 1;
    }
    // copy_body reads in large blocks of its own; a stream buffer would only
    // copy every byte once more.
    std::setvbuf(page, nullptr, _IONBF, 0);
    copy_body(page, output);
    const bool read_failed = std::ferror(page);
    std::fclose(page);
    if (read_failed) {
        std::printf("Konnte die Lese-Datei %s nicht lesen!\n", page_name);
        return 1;
    }
    if (std::ferror(output)) {
        std::printf("Konnte die Output-Datei nicht schreiben!\n");
        return 1;
    }
    return 0;
}

int merge(const char* list_name, const char* output_name) {
    std::FILE* list = std::fopen(list_name, "r");
    const file_identity list_identity = list ? identify(list) : file_identity{};
    if (!list || list_identity.is_directory) {
        std::printf("Konnte die Input-Datei nicht finden!\n");
        return 1;
    }
    // Opening the output empties it, so this must come first.
    if (same_file(identify(output_name), list_identity)) {
        std::printf("Die Output-Datei ist die Input-Datei!\n");
        return 1;
    }
    std::FILE* output = std::fopen(output_name, "w");
    if (!output) {
        std::printf("Konnte die Output-Datei nicht anlegen!\n");
        return 1;
    }
    std::setvbuf(output, output_buffer, _IOFBF, sizeof output_buffer);
    const file_identity output_identity = identify(output);

    std::fputs("<html>\n<body>\n", output);
    for (line read; (read = read_name(list)) != line::none;) {
        if (read == line::too_long)
            return report_unopenable_name(list);
        if (merge_page(name, output, output_identity) != 0)
            return 1;
    }
    if (std::ferror(list)) {
        std::printf("Konnte die Input-Datei nicht lesen!\n");
        return 1;
    }
    std::fputs("</body>\n</html>\n", output);
    // Buffered bytes may still fail to reach the disk: only a clean flush and
    // close make the merge complete.
    const bool written = std::fflush(output) == 0 && !std::ferror(output);
    if (std::fclose(output) != 0 || !written) {
        std::printf("Konnte die Output-Datei nicht schreiben!\n");
        return 1;
    }
    std::printf("Fertig\n");
    return 0;
}

}  // namespace

int main(int argc, char* argv[]) {
    std::printf("Anzahl= %i\n", argc);
    if (argc != 3) {
        std::printf("Falsche \xFC" "bergabe:\n\n");
        std::printf("bodyweld Inputfile Outputfile\n");
        return 1;
    }
    return merge(argv[1], argv[2]);
}
