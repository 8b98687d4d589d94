// bodyweld: merges the bodies of the pages named in a list into one page.
//
// Every message goes to standard output, once, and a failure ends the run at
// once with status 1. After a failure the output keeps what was written so
// far; it is never deleted.

#include <cstdio>
#include <string_view>

#include "body.h"
#include "encoding.h"
#include "list.h"
#include "names.h"
#include "platform.h"
#include "text_mode.h"

namespace {

// Messages
// --------
// To a file or a pipe, messages are bytes: their own text in Windows-1252,
// each name as its line stands in the list. On a console they are shown as
// the characters those bytes stand for.

bool console = false;

void say(std::string_view windows_1252) {
    if (console)
        write_to_console(windows_1252, byte_text::windows_1252);
    else
        std::fwrite(windows_1252.data(), 1, windows_1252.size(), stdout);
}

// `found`: the name under which the line's page was found, if it was.
void say_name(const list_line& line, const native_char* found) {
    if (!console)
        std::fwrite(line.text.data(), 1, line.text.size(), stdout);
    else if (found)
        write_to_console(native_view(found));
    else if (line.kind != line_kind::bytes || is_valid_utf8(line.text))
        write_to_console(line.text, byte_text::utf8);
    else
        write_to_console(line.text, byte_text::ansi);
}

int fail_about(std::string_view before, const list_line& line, const native_char* found,
               std::string_view after) {
    say(before);
    say_name(line, found);
    say(after);
    return 1;
}

int fail(std::string_view message) {
    say(message);
    return 1;
}

// A list line too long for any name names no file that can be opened. The
// message still shows it whole: the rest comes straight from the list.
int report_unopenable_line(list_reader& list, const list_line& start) {
    say("Konnte die Lese-Datei ");
    say_name(start, nullptr);
    for (std::string_view more; !(more = list.more_of_line()).empty();)
        say_name({more, start.kind}, nullptr);
    say(" nicht finden!\n");
    return 1;
}

// Pages
// -----

// The names that the current line of the list may mean. Large: kept here,
// once, rather than on the stack.
name_candidates candidates;

// What a line names. A line of a UTF-16 list that does not decode names no
// file at all.
void find_names(const list_line& line) {
    candidates.clear();
    if (line.kind == line_kind::bytes)
        add_byte_line_names(line.text, candidates);
    else if (line.kind == line_kind::unicode)
        add_unicode_name(line.text, candidates);
}

bool is_file(const file_identity& identity) { return identity.known && !identity.is_directory; }

// The first of the line's names that leads to a file (not a folder) is its
// page: the same one for the look-up before the merge and for the merge.
const native_char* find_page(file_identity& identity) {
    for (std::size_t i = 0; i < candidates.size(); ++i)
        if (is_file(identity = identify(candidates[i])))
            return candidates[i];
    return nullptr;
}

struct opened_page {
    std::FILE* file = nullptr;
    const native_char* name = nullptr;  // also when it is there but cannot be opened
    file_identity identity;
};

opened_page open_page() {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        const native_char* name = candidates[i];
        std::FILE* file = open_file(name, "rb");
        if (!file) {
            // A file that is there but cannot be read ends the search, as
            // it ends the look-up.
            if (is_file(identify(name)))
                return {nullptr, name, {}};
            continue;
        }
        // A folder opens as a file on some systems, but holds no page on any.
        const file_identity identity = identify(file);
        if (!identity.is_directory)
            return {file, name, identity};
        std::fclose(file);
    }
    return {};
}

// Copies the body of the page that `line` names into the output. Returns 0,
// or 1 after reporting a failure.
int merge_page(const list_line& line, std::FILE* output, const file_identity& output_identity) {
    find_names(line);
    const opened_page page = open_page();
    if (!page.file)
        return fail_about("Konnte die Lese-Datei ", line, page.name, " nicht finden!\n");
    // Reading the output while writing it would chase its own bytes for ever.
    if (same_file(page.identity, output_identity)) {
        std::fclose(page.file);
        return fail_about("Die Lese-Datei ", line, page.name, " ist die Output-Datei!\n");
    }
    // copy_body reads in large blocks of its own; a stream buffer would only
    // copy every byte once more.
    std::setvbuf(page.file, nullptr, _IONBF, 0);
    copy_body(page.file, output, text_mode_files);
    const bool read_failed = std::ferror(page.file);
    std::fclose(page.file);
    if (read_failed)
        return fail_about("Konnte die Lese-Datei ", line, page.name, " nicht lesen!\n");
    if (std::ferror(output))
        return fail("Konnte die Output-Datei nicht schreiben!\n");
    return 0;
}

// Opening the output empties it, so a listed page that is the output must be
// found before that, or its content is lost: one look-up a line. Lines that
// name no file are left to the merge to report.
int refuse_listed_output(std::FILE* list, const file_identity& output) {
    list_reader reader(list, text_mode_files);
    list_line line;
    for (list_reader::status read; (read = reader.next(line)) != list_reader::status::end;) {
        if (read == list_reader::status::too_long)
            continue;
        find_names(line);
        file_identity identity;
        if (const native_char* page = find_page(identity); page && same_file(identity, output))
            return fail_about("Die Lese-Datei ", line, page, " ist die Output-Datei!\n");
    }
    if (reader.read_failed())
        return fail("Konnte die Input-Datei nicht lesen!\n");
    return 0;
}

// Collects small bodies into few large writes.
char output_buffer[64 * 1024];

int merge(const native_char* list_name, const native_char* output_name) {
    // Every file is opened in binary mode: the list's first bytes tell its
    // encoding, and where text mode applies, the tool does it in its own
    // large blocks.
    std::FILE* list = open_file(list_name, "rb");
    const file_identity list_identity = list ? identify(list) : file_identity{};
    if (!list || list_identity.is_directory)
        return fail("Konnte die Input-Datei nicht finden!\n");
    const file_identity output_before = identify(output_name);
    if (same_file(output_before, list_identity))
        return fail("Die Output-Datei ist die Input-Datei!\n");
    // Only a list that can be read twice can be looked through first; a new
    // output holds nothing to lose.
    if (output_before.known && list_identity.is_regular) {
        if (refuse_listed_output(list, output_before) != 0)
            return 1;
        if (std::fseek(list, 0, SEEK_SET) != 0)
            return fail("Konnte die Input-Datei nicht lesen!\n");
    }

    std::FILE* output = open_file(output_name, "wb");
    if (!output)
        return fail("Konnte die Output-Datei nicht anlegen!\n");
    std::setvbuf(output, output_buffer, _IOFBF, sizeof output_buffer);
    const file_identity output_identity = identify(output);

    // The output's own lines go out as its bodies do: with CR LF on Windows.
    write_text(output, "<html>\n<body>\n", text_mode_files);
    list_reader reader(list, text_mode_files);
    list_line line;
    for (list_reader::status read; (read = reader.next(line)) != list_reader::status::end;) {
        if (read == list_reader::status::too_long)
            return report_unopenable_line(reader, line);
        if (merge_page(line, output, output_identity) != 0)
            return 1;
    }
    if (reader.read_failed())
        return fail("Konnte die Input-Datei nicht lesen!\n");
    write_text(output, "</body>\n</html>\n", text_mode_files);
    // Buffered bytes may still fail to reach the disk: only a clean flush and
    // close make the merge complete.
    const bool written = std::fflush(output) == 0 && !std::ferror(output);
    if (std::fclose(output) != 0 || !written)
        return fail("Konnte die Output-Datei nicht schreiben!\n");
    say("Fertig\n");
    return 0;
}

}  // namespace

int run(int argc, native_char* argv[]) {
    console = output_is_console();
    char count[32];
    say({count, static_cast<std::size_t>(std::snprintf(count, sizeof count, "Anzahl= %i\n", argc))});
    if (argc != 3) {
        say("Falsche \xFC" "bergabe:\n\n");
        say("bodyweld Inputfile Outputfile\n");
        return 1;
    }
    return merge(argv[1], argv[2]);
}
