#pragma once

// Everything the tool says to its user, in one table, and the one way it
// reaches them: to a file or a pipe as bytes (its own text in Windows-1252,
// each name as its line stands in the list), on a console as the characters
// those bytes stand for, where a name's controls show as stand-ins.

#include <string_view>

#include "list.h"
#include "platform.h"
#include "resolver.h"

// A message about a listed page: its name stands between the two parts.
struct page_message {
    std::string_view before;
    std::string_view after;
};

namespace message {

// Every run says this first, with the argument count, its own name counted.
inline constexpr std::string_view count = "Anzahl= %i\n";

inline constexpr std::string_view done = "Fertig\n";
inline constexpr std::string_view usage = "Falsche \xFC" "bergabe:\n\nbodyweld Inputfile Outputfile\n";
inline constexpr std::string_view list_not_found = "Konnte die Input-Datei nicht finden!\n";
inline constexpr std::string_view list_unreadable = "Konnte die Input-Datei nicht lesen!\n";
inline constexpr std::string_view output_is_list = "Die Output-Datei ist die Input-Datei!\n";
inline constexpr std::string_view output_not_created = "Konnte die Output-Datei nicht anlegen!\n";
inline constexpr page_message page_not_found = {"Konnte die Lese-Datei ", " nicht finden!\n"};
inline constexpr page_message page_unreadable = {"Konnte die Lese-Datei ", " nicht lesen!\n"};
inline constexpr page_message page_is_output = {"Die Lese-Datei ", " ist die Output-Datei!\n"};
inline constexpr std::string_view output_unwritable = "Konnte die Output-Datei nicht schreiben!\n";

}  // namespace message

// Said after the usage text where the console window is the tool's own,
// before the window waits for a key (console_window.h).
// It belongs to the Windows console window rather than to the run: it is
// never said on Linux, nor to a pipe or a file, so the documents that name
// the run's messages, the manual pages among them, need not name it.
namespace window_message {

inline constexpr std::string_view press_a_key = "Zum Schlie\xDF" "en eine Taste dr\xFC" "cken.\n";

}  // namespace window_message

class reporter {
public:
    explicit reporter(bool console) : console_(console) {}

    void say(std::string_view text);
    void say_count(int count);

    // About the page of `line`; on a console, a page that was found shows
    // by the name it was found by.
    void say(const page_message& message, const list_line& line, const found_name& name);

    // About a line too long for any name, which is shown whole all the same:
    // its start, then each further stretch of it as the list gives it, then
    // the end of the message.
    void start_long_line(const page_message& message, const list_line& start);
    void go_on_with_long_line(const list_line& more);
    void end_long_line(const page_message& message);

private:
    void say_name(const list_line& line, const found_name* name);

    bool console_;
};
