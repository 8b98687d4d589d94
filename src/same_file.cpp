#include "same_file.h"

file_identity stream_to_ask::identity_now() const { return stream_ ? identify(stream_) : file_identity{}; }

std::optional<native_string> stream_to_ask::final_path() const {
    return stream_ ? ::final_path(stream_) : std::nullopt;
}

file_identity name_to_ask::identity_now() const { return identify(name_); }

std::optional<native_string> name_to_ask::final_path() const { return ::final_path(name_); }

namespace {

bool indexes_agree(const file_identity& a, const file_identity& b) {
    return a.volume == b.volume && a.index == b.index && a.index_high == b.index_high;
}

bool has_no_index(const file_identity& identity) { return identity.index == 0 && identity.index_high == 0; }

// What a file's version tells: a write moves its change or write time on.
bool versions_agree(const file_identity& a, const file_identity& b) {
    return a.size == b.size && a.created == b.created && a.written == b.written && a.changed == b.changed;
}

// How often `b` is asked again where it changed while `a` was asked: it is
// written in large blocks, with time to spare between them.
constexpr int most_tries = 100;

}  // namespace

bool same_file(const file_identity& a_then, const file_to_ask& a, const file_identity& b_then, const file_to_ask& b) {
    if (!a_then.known || !b_then.known || a_then.partial || b_then.partial || !indexes_agree(a_then, b_then))
        return false;
    if (has_no_index(a_then)) {
        const std::optional<native_string> a_path = a.final_path();
        const std::optional<native_string> b_path = b.final_path();
        if (a_path && b_path && *a_path == *b_path)
            return true;
        // A hard link has a path of its own; the system says whether there
        // is one (where it does not, one name is all it can tell).
        if (a_path && b_path && a_then.links <= 1 && b_then.links <= 1)
            return false;
    }
    // `a` between two answers of `b` that agree: then `b` did not change while
    // `a` was asked, and what `a` says is compared with what `b` was then.
    for (int tries = 0; tries < most_tries; ++tries) {
        const file_identity b_before = b.identity_now();
        const file_identity a_now = a.identity_now();
        const file_identity b_after = b.identity_now();
        // A `b` that tells nothing cannot be told from `a`.
        if (!b_before.known || !b_after.known)
            break;
        if (indexes_agree(b_before, b_after) && versions_agree(b_before, b_after))
            return indexes_agree(a_now, b_before) && versions_agree(a_now, b_before);
    }
    return true;
}
