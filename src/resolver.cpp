#include "resolver.h"

#include <algorithm>

#include "encoding.h"
#include "same_file.h"

void name_candidates::add_written(std::size_t size) {
    const native_view name(names_[count_], size);
    for (std::size_t i = 0; i < count_; ++i)
        if (view(i) == name)
            return;
    if (count_ == capacity)
        return;
    names_[count_][size] = 0;
    sizes_[count_++] = size;
}

void name_candidates::add(native_view name) {
    if (name.size() > longest_name)
        return;
    std::copy(name.begin(), name.end(), next_name_space().begin());
    add_written(name.size());
}

namespace {

bool is_file(const file_identity& identity) { return identity.known && !identity.is_directory; }

// A UTF-8 text as a native name: the same bytes on Linux, UTF-16 on Windows.
void add_utf8(std::string_view utf8, name_candidates& names) {
    if (const auto size = transcode(utf8, decode_utf8, names.next_name_space()))
        names.add_written(*size);
}

// Where names are bytes, a line's bytes are a name as they stand.
void add_bytes(std::string_view bytes, name_candidates& names) {
    if (bytes.size() > name_candidates::longest_name)
        return;
    std::copy(bytes.begin(), bytes.end(), names.next_name_space().begin());
    names.add_written(bytes.size());
}

}  // namespace

void page_resolver::add_reading(std::string_view line, code_page page) {
    if (const auto size = from_code_page(page, line, candidates_.next_name_space()))
        candidates_.add_written(*size);
}

void page_resolver::add_byte_line(std::string_view line) {
    const bool utf8 = is_valid_utf8(line);
    if (names_are_bytes)
        add_bytes(line, candidates_);
    else if (utf8)
        add_utf8(line, candidates_);
    // A list made on Windows names files that live on Linux under UTF-8
    // names, so there a line that is UTF-8 already means itself; on
    // Windows, a line that reads as UTF-8 may still be ANSI or OEM text.
    if (!utf8 || !names_are_bytes) {
        add_reading(line, code_page::ansi);
        add_reading(line, code_page::oem);
    }
}

const name_candidates& page_resolver::names_of(const list_line& line) {
    candidates_.clear();
    first_without_cr_ = name_candidates::capacity;
    if (line.kind == line_kind::unicode) {
        add_utf8(line.text, candidates_);
    } else if (line.kind == line_kind::bytes) {
        add_byte_line(line.text);
        // A list made on Windows ends its lines in CR LF, and where text files
        // keep their CRs (Linux) each of its names still ends before the CR;
        // a file whose name really ends in one comes first.
        first_without_cr_ = candidates_.size();
        if (line.text.ends_with('\r'))
            add_byte_line(line.text.substr(0, line.text.size() - 1));
    }
    return candidates_;
}

void found_name::set(native_view name, bool without_trailing_cr) {
    size_ = std::min(name.size(), std::size(text_));
    std::copy_n(name.begin(), size_, text_);
    without_trailing_cr_ = without_trailing_cr;
    found_ = true;
}

namespace {

std::uint64_t read_limit_for(const file_identity& identity) {
    // A size of 0 may mean only that the system does not know it (as for
    // many of the files of /proc): then it is read to its end.
    return identity.is_regular && identity.size > 0 ? identity.size : no_read_limit;
}

}  // namespace

std::uint64_t opened_page::left_to_read() const {
    if (!file)
        return 0;
    return read_limit == no_read_limit ? no_read_limit : read_limit - first_bytes.size() + 1;
}

void opened_page::clear() {
    state = page_state::no_file;
    name.clear();
    file.reset();
    identity = {};
    read_limit = 0;
    first_bytes = {};
    version.reset();
    size_changed = false;
}

bool page_resolver::is_output(const file_identity& page, const file_to_ask& asked) const {
    return same_file(page, asked, output_, stream_to_ask(output_.stream));
}

page_state page_resolver::look_up(const list_line& line, found_name& name, std::optional<page_start>* hint) {
    name.clear();
    const name_candidates& names = names_of(line);
    for (std::size_t i = 0; i < names.size(); ++i) {
        // Timed only where a hint may follow.
        const auto began = hint ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
        const file_identity identity = identify(names[i], output_);
        const bool quick = hint && std::chrono::steady_clock::now() - began < waits_for_the_system;
        // What does not open, or may be a file that tells nothing, the
        // merge's open stops at: no page, and no further reading.
        if (identity.cannot_open)
            return page_state::no_file;
        if (is_file(identity)) {
            name.set(names.view(i), i >= first_without_cr_);
            if (is_output(identity, name_to_ask(names[i])))
                return page_state::is_output;
            if (quick)
                *hint = expect_reading_soon(names[i]);
            return page_state::found;
        }
    }
    return page_state::no_file;
}

void page_resolver::open(const list_line& line, opened_page& page, opening how) {
    page.clear();
    const name_candidates& names = names_of(line);
    for (std::size_t i = 0; i < names.size(); ++i) {
        page.state = open_name(names[i], page, how);
        if (page.state != page_state::no_file) {
            page.name.set(names.view(i), i >= first_without_cr_);
            return;
        }
    }
}

page_state page_resolver::open_name(const native_char* name, opened_page& page, opening how) {
    if (how == opening::plain_file_only) {
        bool leads_nowhere = false;
        page.file.reset(open_plain_file(name, output_, page.identity, leads_nowhere));
        if (!page.file)
            return leads_nowhere ? page_state::no_file : page_state::not_opened_ahead;
    } else {
        page.file.reset(open_file(name, "rb"));
        if (!page.file) {
            const bool for_lack_of_descriptors = out_of_descriptors();
            if (!is_file(identify(name)))
                return page_state::no_file;
            return for_lack_of_descriptors ? page_state::out_of_descriptors : page_state::not_opened;
        }
        page.identity = identify(page.file.get(), output_);
    }
    // A folder opens as a file on some systems, but holds no page on any.
    if (page.identity.is_directory) {
        page.file.reset();
        return page_state::no_file;
    }
    if (how == opening::plain_file_only && (!page.identity.known || !page.identity.is_regular)) {
        page.file.reset();
        return page_state::not_opened_ahead;
    }
    // Reading the output while writing it would chase its own bytes for ever.
    if (is_output(page.identity, stream_to_ask(page.file.get()))) {
        page.file.reset();
        return page_state::is_output;
    }
    // copy_body reads in large blocks of its own; a stream buffer would only
    // copy every byte once more.
    std::setvbuf(page.file.get(), nullptr, _IONBF, 0);
    page.read_limit = read_limit_for(page.identity);
    // A large page is read in many blocks, one after the other.
    if (page.read_limit > builtin_block)
        expect_sequential_reads(page.file.get());
    return page_state::opened;
}

namespace {

// The version `now` of a plain file about to be read from its start: it is
// read up to the size of that version, so that what is read and what is
// compared are one.
void set_version(opened_page& page, const file_version& now) {
    page.identity.size = now.size;
    page.read_limit = read_limit_for(page.identity);
    page.version = now;
}

}  // namespace

void page_resolver::take_version(opened_page& page, std::size_t first_read) {
    page.version.reset();
    if (!page.identity.is_regular || page.read_limit < first_read)
        return;
    if (const std::optional<file_version> now = version_of(page.file.get()))
        set_version(page, *now);
}

void page_resolver::note_bytes_read(opened_page& page, std::uint64_t read) {
    if (page.read_limit == no_read_limit)
        return;
    // Only a page read in one read was read to its end whatever its body:
    // one read in more may have stopped at its end marker, and its version,
    // where the system tells one, shows whether it shrank.
    const std::uint64_t bytes = page.first_bytes.size() + read;
    const bool read_in_one_read = !page.version && page.read_limit < builtin_block;
    if (bytes > page.read_limit || (read_in_one_read && bytes < page.read_limit))
        page.size_changed = true;
}

bool page_resolver::unchanged_since_first_read(const opened_page& page) {
    if (page.size_changed)
        return false;
    if (!page.version)
        return true;
    // Where the system can no longer tell (a share that asks by name, whose
    // file has been renamed away), nothing is seen to have changed: the
    // page is taken as it was read, as where it never told a version.
    const std::optional<file_version> now = version_of(page.file.get());
    return !now || *now == *page.version;
}

bool page_resolver::read_again_from_start(opened_page& page) {
    const std::optional<file_version> now = version_of(page.file.get());
    if (!now || std::fseek(page.file.get(), 0, SEEK_SET) != 0)
        return false;
    page.first_bytes = {};
    page.size_changed = false;
    set_version(page, *now);
    return true;
}

void page_resolver::read_first_bytes(opened_page& page, std::span<char> block) {
    std::FILE* file = page.file.get();
    // Where it may have more, what is read of it now must be seen to be the
    // same version as what is read of it at its turn. A file whose size the
    // system does not tell (those of /proc) may give short reads before its
    // end: the run reads it to its end, at its turn.
    if (page.read_limit != no_read_limit)
        take_version(page, block.size());
    if (page.read_limit == no_read_limit || (page.read_limit >= block.size() && !page.version)) {
        page.file.reset();
        page.state = page_state::not_opened_ahead;
        return;
    }
    // A page that fits the block is asked for its read limit and one byte
    // more, in the one read: so a page rewritten at another size since its
    // open shows, for no call of its own.
    const std::size_t wanted = static_cast<std::size_t>(std::min<std::uint64_t>(page.left_to_read(), block.size()));
    bool failed = false;
    const std::size_t got = read_available(file, block.data(), wanted, failed);
    if (failed) {
        page.file.reset();
        page.state = page_state::not_opened_ahead;
        return;
    }
    page.first_bytes = {block.data(), got};
    if (page.version)
        return;
    // Read in one read: one that changed size is read again from its start
    // at its turn, as it is then; any other is read whole.
    note_bytes_read(page, 0);
    if (!page.size_changed)
        page.file.reset();
}

bool page_resolver::reread_if_changed(opened_page& page) {
    if (page.size_changed)
        return read_again_from_start(page);
    if (!page.file || page.first_bytes.empty())
        return true;
    const std::optional<file_version> now = version_of(page.file.get());
    if (now && page.version && *now == *page.version)
        return true;
    return read_again_from_start(page);
}
