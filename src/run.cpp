// bodyweld: merges the bodies of the pages named in a list into one page.
//
// Every message goes to standard output, once, and a failure ends the run at
// once with status 1. After a failure the output keeps what was written so
// far; it is never deleted.

#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>

#include "body.h"
#include "list.h"
#include "messages.h"
#include "platform.h"
#include "read_ahead.h"
#include "resolver.h"
#include "text_mode.h"

namespace {

// The output's own lines; they go out as its bodies do, with CR LF on Windows.
constexpr std::string_view frame_start = "<html>\n<body>\n";
constexpr std::string_view frame_end = "</body>\n</html>\n";

// The output from its opening to its closing. It is flushed and closed on
// every way out of the run, so that after a failure it keeps what was
// written so far. Opening it does not empty it: `existed` says whether it
// was there before.
class output_file {
public:
    output_file(const native_char* name, bool& existed) : file_(open_output(name, existed)) {
        if (file_)
            std::setvbuf(file_, buffer_, _IOFBF, sizeof buffer_);
    }
    output_file(const output_file&) = delete;
    output_file& operator=(const output_file&) = delete;
    ~output_file() {
        if (file_)
            std::fclose(file_);
    }

    explicit operator bool() const { return file_ != nullptr; }
    std::FILE* get() const { return file_; }

    // Buffered bytes may still fail to reach the disk: only a clean flush and
    // close make the output whole. False when they did not.
    bool close() {
        const bool written = std::fflush(file_) == 0 && !std::ferror(file_);
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        return written && closed;
    }

private:
    std::FILE* file_;
    // Collects small bodies into few large writes; it outlives the stream.
    char buffer_[64 * 1024];
};

// What the steps of a merge share, once the list and the output are open.
struct merge_run {
    reporter& report;
    page_resolver& resolver;
    read_ahead& ahead;
    // The bodies go straight to the output, but where there are helpers,
    // those of large pages are written in a thread of their own.
    stream_sink& direct;
    body_sink* writer;
    std::FILE* list;
    file_identity list_identity;
    file_identity output_identity;
};

// Where the body of a page with `to_read` bytes still to read goes: handing
// each write over to a thread of its own pays only where there is more than
// a block to read and search meanwhile.
body_sink& sink_for(const merge_run& run, std::uint64_t to_read) {
    return run.writer && to_read > builtin_block ? *run.writer : run.direct;
}

int fail(reporter& report, std::string_view message) {
    report.say(message);
    return 1;
}

int fail(reporter& report, const page_message& message, const list_line& line, const page_found& found) {
    report.say(message, line, found);
    return 1;
}

// Whether the list was read to its end: no read failed, and no other program
// cut it shorter than what was read of it meanwhile.
bool read_whole(const list_reader& reader, const merge_run& run) {
    if (reader.read_failed())
        return false;
    if (!run.list_identity.is_regular || run.list_identity.size == 0)
        return true;
    const file_identity now = identify(run.list);
    return now.known && now.size >= reader.bytes_read();
}

// Copies the body of the page that `line` names into the output. Returns 0,
// or 1 after reporting a failure.
int merge_page(const list_line& line, std::FILE* output, merge_run& run) {
    const page_found page = run.resolver.open(line);
    if (!page.file)
        return fail(run.report, message::page_not_found, line, page);
    // Reading the output while writing it would chase its own bytes for ever.
    if (same_file(page.identity, run.output_identity))
        return fail(run.report, message::page_is_output, line, page);
    // copy_body reads in large blocks of its own; a stream buffer would only
    // copy every byte once more.
    std::setvbuf(page.file.get(), nullptr, _IONBF, 0);
    // A plain file is read up to the size it had when it was opened: one that
    // grows meanwhile (or is the output by a path that does not show as such)
    // is not followed.
    const bool sized = page.identity.is_regular && page.identity.size > 0;
    const std::uint64_t most = sized ? page.identity.size : whole_page;
    copy_body(page.file.get(), {}, sink_for(run, most), text_mode_files, most);
    if (std::ferror(page.file.get()))
        return fail(run.report, message::page_unreadable, line, page);
    if (std::ferror(output))
        return fail(run.report, message::output_unwritable);
    return 0;
}

// The same for a line read ahead: its page is open and begun, or the line is
// left to be done as above.
int merge_page(ahead_line& ahead, std::FILE* output, merge_run& run) {
    const list_line line = ahead.line();
    if (!ahead.begun)
        return merge_page(line, output, run);
    std::FILE* page = ahead.page.file.get();
    const std::string_view first = ahead.first_block();
    const file_identity& identity = ahead.page.identity;
    const bool sized = identity.is_regular && identity.size > 0;
    const std::uint64_t rest = ahead.whole ? 0 : sized ? identity.size - first.size() : whole_page;
    if (!ahead.read_failed)
        copy_body(page, first, sink_for(run, rest), text_mode_files, rest);
    if (ahead.read_failed || (page && std::ferror(page)))
        return fail(run.report, message::page_unreadable, line, run.resolver.named(line, ahead.page.candidate));
    if (std::ferror(output))
        return fail(run.report, message::output_unwritable);
    return 0;
}

// The lines of the list on their way into the ring.
struct list_feed {
    explicit list_feed(std::FILE* list) : reader(list, text_mode_files) {}

    list_reader reader;
    // The last line read: a line too long to be a name stays here, its rest
    // unread, once the list has no more for the ring.
    list_line line;
    bool more = true;
    bool too_long = false;
};

// Lines of the list into the ring, as far as it has room. A merge stops at
// a line too long to be a name; the look-up passes over it. A list that is
// no plain file is not read ahead of the merge: what writes it may wait for
// the merge to get on. Whether the ring holds a line to take.
bool top_up(read_ahead& ahead, ahead_task task, list_feed& feed, bool plain_list) {
    while (feed.more && !ahead.full() && (plain_list || ahead.empty())) {
        const list_reader::status read = feed.reader.next(feed.line);
        if (read == list_reader::status::end) {
            feed.more = false;
        } else if (read == list_reader::status::too_long) {
            feed.too_long = true;
            feed.more = task != ahead_task::open;
        } else {
            ahead.add(task, feed.line);
        }
    }
    return !ahead.empty();
}

// A listed page that is the output must be found before the output is
// emptied, or its content is lost: one look-up a line. Lines that name no
// file are left to the merge to report.
int refuse_listed_output(merge_run& run) {
    list_feed feed(run.list);
    while (top_up(run.ahead, ahead_task::look_up, feed, true)) {
        ahead_line& ahead = run.ahead.oldest();
        if (ahead.is_output) {
            const list_line listed = ahead.line();
            return fail(run.report, message::page_is_output, listed,
                        run.resolver.named(listed, ahead.page.candidate));
        }
        run.ahead.drop_oldest();
    }
    if (!read_whole(feed.reader, run))
        return fail(run.report, message::list_unreadable);
    return 0;
}

// The pages of the list, in its order, into the output.
int merge_pages(std::FILE* output, merge_run& run) {
    list_feed feed(run.list);
    while (top_up(run.ahead, ahead_task::open, feed, run.list_identity.is_regular)) {
        if (merge_page(run.ahead.oldest(), output, run) != 0)
            return 1;
        run.ahead.drop_oldest();
    }
    // A line too long for any name names no file that can be opened.
    if (feed.too_long) {
        run.report.say(message::page_not_found, feed.reader, feed.line);
        return 1;
    }
    if (!read_whole(feed.reader, run))
        return fail(run.report, message::list_unreadable);
    return 0;
}

int merge(const native_char* list_name, const native_char* output_name, reporter& report) {
    // Every file is opened in binary mode: the list's first bytes tell its
    // encoding, and where text mode applies, the tool does it in its own
    // large blocks.
    const unique_file list(open_list(list_name));
    const file_identity list_identity = list ? identify(list.get()) : file_identity{};
    // A list that another run is writing is not there yet.
    if (!list || list_identity.is_directory || !hold(list.get(), holding::shared))
        return fail(report, message::list_not_found);
    // Seen by its name, before it is opened for writing at all.
    if (same_file(identify(output_name), list_identity))
        return fail(report, message::output_is_list);

    // Opened, then checked, and only then emptied: from here on it is the
    // file that was opened, whatever its name leads to meanwhile.
    bool existed = false;
    output_file output(output_name, existed);
    if (!output)
        return fail(report, message::output_not_created);
    const file_identity output_identity = identify(output.get());
    if (same_file(output_identity, list_identity))
        return fail(report, message::output_is_list);
    if (!hold(output.get(), holding::exclusive))
        return fail(report, message::output_not_created);

    const auto resolver = std::make_unique<page_resolver>(output_identity);
    const std::size_t helpers = helpers_for_this_run();
    const auto ahead = std::make_unique<read_ahead>(*resolver, output_identity, helpers);
    stream_sink direct(output.get(), text_mode_files);
    std::optional<output_writer> writer;
    if (helpers > 0)
        writer.emplace(output.get(), text_mode_files);
    merge_run run{report, *resolver, *ahead, direct, writer ? &*writer : nullptr, list.get(), list_identity,
                  output_identity};
    // Emptying the output would lose a listed page that is the output, so it
    // is looked for first. Only a list that can be read twice can be looked
    // through; a new output holds nothing to lose.
    if (existed && list_identity.is_regular) {
        if (refuse_listed_output(run) != 0)
            return 1;
        if (std::fseek(list.get(), 0, SEEK_SET) != 0)
            return fail(report, message::list_unreadable);
    }
    // An empty file is left as it is: on some file systems (ext4) emptying a
    // file makes its close wait for the disk.
    if (output_identity.is_regular && output_identity.size > 0 && !empty_file(output.get()))
        return fail(report, message::output_not_created);

    write_text(output.get(), frame_start, text_mode_files);
    if (merge_pages(output.get(), run) != 0)
        return 1;
    write_text(output.get(), frame_end, text_mode_files);
    if (!output.close())
        return fail(report, message::output_unwritable);
    report.say(message::done);
    return 0;
}

}  // namespace

int run(int argc, native_char* argv[]) {
    reporter report(output_is_console());
    report.say_count(argc);
    if (argc != 3)
        return fail(report, message::usage);
    return merge(argv[1], argv[2], report);
}
