#pragma once

// Whether two files are one: the one rule for it, for the list and the
// output, and for every page and the output.
//
// The volume and the index of a file tell it from every other, where the
// system gives every file an index of its own; a file whose volume or index
// is not the other's is another file, at no cost. Some file systems (some
// FUSE and network ones, some Windows shares) give every file the index 0,
// or give one index to many files: there the index decides nothing.
// - Where both indexes are 0, the paths that the two come to once every link
//   is followed decide: one path, one file; two paths, two files, unless
//   either has more than one name (hard links, which have a path each).
// - Where the index is shared, where a file has several names, or where the
//   system tells no final paths, two files are one only where their sizes
//   and times are the same as well, asked at one moment: the run writes
//   the output meanwhile, so its size and times move on while pages are
//   compared with it.

#include <cstdio>
#include <optional>

#include "platform.h"

// A file as it can be asked again, at the moment of the comparison.
class file_to_ask {
public:
    virtual file_identity identity_now() const = 0;
    virtual std::optional<native_string> final_path() const = 0;

protected:
    ~file_to_ask() = default;
};

// The file an open stream reads or writes.
class stream_to_ask final : public file_to_ask {
public:
    explicit stream_to_ask(std::FILE* stream) : stream_(stream) {}
    file_identity identity_now() const override;
    std::optional<native_string> final_path() const override;

private:
    std::FILE* stream_;  // null: a file that cannot be asked
};

// The file that a name leads to.
class name_to_ask final : public file_to_ask {
public:
    explicit name_to_ask(const native_char* name) : name_(name) {}
    file_identity identity_now() const override;
    std::optional<native_string> final_path() const override;

private:
    const native_char* name_;
};

// Whether `a` and `b` are one file. `a_then` and `b_then` are what was told
// of them before (told apart as identify(..., other) tells them); `b` is the
// one that may be written meanwhile, by this process only. Where the system
// keeps changing its answers, the two are taken for one: a refusal loses
// nothing, reading the output while writing it would.
bool same_file(const file_identity& a_then, const file_to_ask& a, const file_identity& b_then, const file_to_ask& b);
