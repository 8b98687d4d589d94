// bodyweld: merges the bodies of the pages named in a list into one page.
//
// Every message goes to standard output, once, and a failure ends the run at
// once with status 1. An existing output is emptied only once every line of
// the list is seen to name a file; after a failure during the merge, the
// output keeps what was written so far. It is never deleted.

#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>

#include "body.h"
#include "console_window.h"
#include "large_page_reader.h"
#include "list.h"
#include "messages.h"
#include "platform.h"
#include "pool.h"
#include "resolver.h"
#include "same_file.h"
#include "stream_sink.h"
#include "whole_version.h"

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
            std::setvbuf(file_, buffer, _IOFBF, sizeof buffer);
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
    // Collects small bodies into few large writes. Not on the stack, which
    // may be small (ulimit -s); a run has one output, and the buffer
    // outlives its stream.
    static inline char buffer[64 * 1024];
};

int fail(reporter& report, std::string_view message) {
    report.say(message);
    return 1;
}

int fail(reporter& report, const page_message& message, const queued_line& line) {
    report.say(message, line.as_listed(), line.page.name);
    return 1;
}

// The step the run is at, for the failures that no step sees itself: memory
// or another resource of the system that runs out, which ends the run with
// the message of the step it ran out in, as the user knows it. Getting the
// output ready, up to its emptying, fails as the output does that cannot be
// made; reading the list, as the list does; merging a page, as that page
// does. The page is named by its line in the queue, which outlives the run's
// catch of the failure.
class run_step {
public:
    void fails_as(std::string_view message) {
        message_ = message;
        page_ = nullptr;
    }
    void fails_as_page(const queued_line& page) { page_ = &page; }

    int fail(reporter& report) const {
        return page_ ? ::fail(report, message::page_unreadable, *page_) : ::fail(report, message_);
    }

private:
    std::string_view message_ = message::output_not_created;
    const queued_line* page_ = nullptr;
};

// What the steps of a merge share, once the list and the output are open.
struct merge_run {
    reporter& report;
    run_step& step;
    job_queue& jobs;
    std::FILE* output;
    // A plain file: a page's body can be taken back off it.
    bool output_can_go_back;
    stream_sink& sink;
    std::FILE* list;
    file_identity list_identity;
};

// Whether the list was read to its end: no read failed, and no other program
// cut it shorter than what was read of it meanwhile.
bool read_whole(const list_reader& reader, std::FILE* list, const file_identity& list_identity) {
    if (reader.read_failed())
        return false;
    if (!list_identity.is_regular || list_identity.size == 0)
        return true;
    const file_identity now = identify(list);
    return now.known && now.size >= reader.bytes_read();
}

// Copies the body of a page into the output once, from where it stands,
// however it was opened.
copy_outcome copy_page(opened_page& page, merge_run& run) {
    const std::uint64_t to_read = page.left_to_read();
    // A plain file (one with a read limit) is read ahead where its reads
    // are slow; anything else is read as it comes.
    bool read_failed = false;
    if (page.file && to_read != no_read_limit) {
        large_page_reader source(run.jobs, page.file.get(), page.first_bytes.size(), to_read);
        page_resolver::note_bytes_read(page, copy_body(&source, page.first_bytes, run.sink, text_mode_files, to_read));
        read_failed = source.failed();
    } else {
        copy_body(page.file.get(), page.first_bytes, run.sink, text_mode_files, to_read);
    }
    if (read_failed || (page.file && std::ferror(page.file.get())))
        return copy_outcome::page_unreadable;
    if (std::ferror(run.output))
        return copy_outcome::output_unwritable;
    return copy_outcome::copied;
}

// Copies the body of the line's page into the output, as one version of
// it. Returns 0, or 1 after reporting a failure.
int merge_page(queued_line& line, merge_run& run) {
    opened_page& page = line.page;
    if (page.state == page_state::is_output)
        return fail(run.report, message::page_is_output, line);
    if (page.state != page_state::opened)
        return fail(run.report, message::page_not_found, line);
    const copy_outcome copied = copy_as_one_version(page, run.sink, run.output_can_go_back,
                                                    [&run](opened_page& page) { return copy_page(page, run); });
    if (copied == copy_outcome::page_unreadable)
        return fail(run.report, message::page_unreadable, line);
    if (copied == copy_outcome::output_unwritable)
        return fail(run.report, message::output_unwritable);
    return 0;
}

// The lines of the list on their way into the queue.
struct list_feed {
    list_feed(std::FILE* list, bool plain_list)
        : reader(list, text_mode_files, plain_list ? nullptr : read_available), plain_list(plain_list) {}

    list_reader reader;
    // A list that is no plain file is not read ahead of the merge: what
    // writes it may wait for the merge to get on.
    const bool plain_list;
    // The last line read: a line too long to be a name stays here, its rest
    // unread, once the list has no more for the queue.
    list_line line;
    bool more = true;
    bool too_long = false;
};

// The list's feed, one at a time: its blocks are too large for a stack
// that may be small (ulimit -s), and made ready with the program, they cost
// the run no allocation that could fail.
std::optional<list_feed> the_list_feed;

list_feed& new_list_feed(std::FILE* list, bool plain_list) {
    the_list_feed.emplace(list, plain_list);
    return *the_list_feed;
}

// Lines of the list into the queue, as far as it has room, up to a line too
// long to be a name, which names no file. Whether the queue holds a line to
// take.
bool fill_queue(job_queue& jobs, line_task task, list_feed& feed) {
    while (feed.more && !jobs.full() && (feed.plain_list || jobs.empty())) {
        const list_reader::status read = feed.reader.next(feed.line);
        if (read == list_reader::status::end) {
            feed.more = false;
        } else if (read == list_reader::status::too_long) {
            feed.more = false;
            feed.too_long = true;
        } else {
            jobs.add(task, feed.line);
        }
    }
    return !jobs.empty();
}

// A line too long for any name names no file that can be opened. It is
// shown whole all the same, as the list goes on.
int report_too_long_line(reporter& report, list_feed& feed) {
    report.start_long_line(message::page_not_found, feed.line);
    for (std::string_view more; !(more = feed.reader.more_of_line()).empty();)
        report.go_on_with_long_line({more, feed.line.kind});
    report.end_long_line(message::page_not_found);
    return 1;
}

// Before an existing output is emptied, every line of the list (a plain
// file) is looked up by name: a listed page that is the output would be
// lost with it, and a line that names no file (a typo) would cost the old
// output for nothing. Either ends the run here, with the merge's message
// for it, the output as it was.
int look_up_every_line(job_queue& jobs, std::FILE* list, const file_identity& list_identity, reporter& report) {
    list_feed& feed = new_list_feed(list, true);
    while (fill_queue(jobs, line_task::look_up, feed)) {
        const queued_line& line = jobs.oldest();
        if (line.page.state == page_state::is_output)
            return fail(report, message::page_is_output, line);
        if (line.page.state == page_state::no_file)
            return fail(report, message::page_not_found, line);
        jobs.drop_oldest();
    }
    if (feed.too_long)
        return report_too_long_line(report, feed);
    if (!read_whole(feed.reader, list, list_identity))
        return fail(report, message::list_unreadable);
    return 0;
}

// The pages of the list, in its order, into the output.
int merge_pages(merge_run& run) {
    list_feed& feed = new_list_feed(run.list, run.list_identity.is_regular);
    while (fill_queue(run.jobs, line_task::open, feed)) {
        queued_line& line = run.jobs.oldest();
        run.step.fails_as_page(line);
        if (merge_page(line, run) != 0)
            return 1;
        run.step.fails_as(message::list_unreadable);
        run.jobs.drop_oldest();
    }
    if (feed.too_long)
        return report_too_long_line(run.report, feed);
    if (!read_whole(feed.reader, run.list, run.list_identity))
        return fail(run.report, message::list_unreadable);
    return 0;
}

int merge(const native_char* list_name, const native_char* output_name, reporter& report) {
    // Short of stack, as short of memory: before anything is opened.
    if (stack_too_small_for_run())
        return fail(report, message::output_not_created);
    // Every file is opened in binary mode: the list's first bytes tell its
    // encoding, and where text mode applies, the tool does it in its own
    // large blocks.
    const unique_file list(open_list(list_name));
    const file_identity list_identity = list ? identify(list.get()) : file_identity{};
    // A list that another run is writing is not there yet.
    if (!list || list_identity.is_directory || !hold(list.get(), holding::shared))
        return fail(report, message::list_not_found);
    // Seen by its name, before it is opened for writing at all.
    if (same_file(identify(output_name), name_to_ask(output_name), list_identity, stream_to_ask(list.get())))
        return fail(report, message::output_is_list);

    // Opened, then checked, and only then emptied: from here on it is the
    // file that was opened, whatever its name leads to meanwhile.
    bool existed = false;
    output_file output(output_name, existed);
    if (!output)
        return fail(report, message::output_not_created);
    const file_identity output_identity = identify(output.get());
    if (same_file(output_identity, stream_to_ask(output.get()), list_identity, stream_to_ask(list.get())))
        return fail(report, message::output_is_list);
    // The file that standard output goes to (`> out.htm`, or /dev/stdout):
    // the messages would be written over the merged page, each from a place
    // of its own in the file. A pipe keeps them in order, around the page.
    if (output_identity.is_regular &&
        same_file(output_identity, stream_to_ask(output.get()), identify(stdout), stream_to_ask(stdout)))
        return fail(report, message::output_not_created);
    if (!hold(output.get(), holding::exclusive))
        return fail(report, message::output_not_created);

    // From here on the run needs memory and threads of its own: where they
    // run out, the step it was at says so. The queue is made outside the
    // catch, which may name the page of its oldest line.
    run_step step;
    std::unique_ptr<page_resolver> resolver;
    std::unique_ptr<job_queue> jobs;
    try {
        resolver = std::make_unique<page_resolver>(output_identity);
        jobs = std::make_unique<job_queue>(*resolver, output_identity);
        // Only a list that can be read twice can be looked through; a new
        // output holds nothing to lose.
        if (existed && list_identity.is_regular) {
            if (look_up_every_line(*jobs, list.get(), list_identity, report) != 0)
                return 1;
            if (std::fseek(list.get(), 0, SEEK_SET) != 0)
                return fail(report, message::list_unreadable);
        }
        stream_sink sink(output.get(), text_mode_files);
        merge_run run{report, step, *jobs, output.get(), output_identity.is_regular, sink, list.get(), list_identity};
        // An empty file is left as it is: on some file systems (ext4)
        // emptying a file makes its close wait for the disk.
        if (output_identity.is_regular && output_identity.size > 0 && !empty_file(output.get()))
            return fail(report, message::output_not_created);

        step.fails_as(message::list_unreadable);
        sink.write(frame_start);
        if (merge_pages(run) != 0)
            return 1;
        step.fails_as(message::output_unwritable);
        sink.write(frame_end);
    } catch (const std::exception&) {
        return step.fail(report);
    }
    if (!output.close())
        return fail(report, message::output_unwritable);
    report.say(message::done);
    return 0;
}

}  // namespace

int run(int argc, native_char* argv[]) {
    reporter report(output_is_console());
    report.say_count(argc);
    const bool showed_usage = argc != 3;
    const int status = showed_usage ? fail(report, message::usage) : merge(argv[1], argv[2], report);
    // A console window of the tool's own closes with the run: after the
    // usage text it waits until that has been read.
    const console_facts console = facts_of_console();
    if (keeps_window_open(showed_usage, console.processes, console.input_is_console, console.output_is_console)) {
        report.say(window_message::press_a_key);
        wait_for_key_press();
    }
    return status;
}
