#include "resolver.h"

#include <algorithm>

#include "encoding.h"

void name_candidates::keep(std::size_t size) {
    const native_view name(names_[count_], size);
    for (std::size_t i = 0; i < count_; ++i)
        if (view(i) == name)
            return;
    if (count_ == most)
        return;
    names_[count_][size] = 0;
    sizes_[count_++] = size;
}

void name_candidates::add(native_view name) {
    if (name.size() > longest_name)
        return;
    std::copy(name.begin(), name.end(), room().begin());
    keep(name.size());
}

namespace {

bool is_file(const file_identity& identity) { return identity.known && !identity.is_directory; }

// A UTF-8 text as a native name: the same bytes on Linux, UTF-16 on Windows.
void add_utf8(std::string_view utf8, name_candidates& names) {
    if (const auto size = transcode(utf8, decode_utf8, names.room()))
        names.keep(*size);
}

// Where names are bytes, a line's bytes are a name as they stand.
void add_bytes(std::string_view bytes, name_candidates& names) {
    if (bytes.size() > name_candidates::longest_name)
        return;
    std::copy(bytes.begin(), bytes.end(), names.room().begin());
    names.keep(bytes.size());
}

}  // namespace

void page_resolver::add_reading(std::string_view line, code_page page) {
    if (const auto size = from_code_page(page, line, candidates_.room()))
        candidates_.keep(*size);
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
    first_without_cr_ = name_candidates::most;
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

template <typename examine>
page_found page_resolver::first_page(const list_line& line, examine candidate) {
    const name_candidates& names = names_of(line);
    for (std::size_t i = 0; i < names.size(); ++i)
        if (page_found found = candidate(names[i]); found.name) {
            found.without_trailing_cr = i >= first_without_cr_;
            found.candidate = i;
            return found;
        }
    return {};
}

page_found page_resolver::look_up(const list_line& line) {
    return first_page(line, [this](const native_char* name) {
        const file_identity identity = identify(name, output_);
        return is_file(identity) ? page_found{name, identity, nullptr} : page_found{};
    });
}

page_found page_resolver::open(const list_line& line) {
    return first_page(line, [this](const native_char* name) {
        unique_file file(open_file(name, "rb"));
        if (!file)
            return is_file(identify(name)) ? page_found{name, {}, nullptr} : page_found{};
        // A folder opens as a file on some systems, but holds no page on any.
        const file_identity identity = identify(file.get(), output_);
        return identity.is_directory ? page_found{} : page_found{name, identity, std::move(file)};
    });
}

page_found page_resolver::open_ahead(const list_line& line) {
    const name_candidates& names = names_of(line);
    for (std::size_t i = 0; i < names.size(); ++i) {
        bool leads_to_file = false;
        unique_file file(open_plain_file(names[i], leads_to_file));
        // Nothing there, or a folder: on to the next name, as open() goes.
        if (!leads_to_file)
            continue;
        if (!file)
            return {};
        // The name may lead elsewhere than when it was looked at.
        const file_identity identity = identify(file.get(), output_);
        if (!identity.known || !identity.is_regular || same_file(identity, output_))
            return {};
        return {names[i], identity, std::move(file), i >= first_without_cr_, i};
    }
    return {};
}

page_found page_resolver::named(const list_line& line, std::size_t candidate) {
    const name_candidates& names = names_of(line);
    if (candidate >= names.size())
        return {};
    return {names[candidate], {}, nullptr, candidate >= first_without_cr_, candidate};
}
