/*
 * Identifies a file by its device and inode numbers; a failed call gives the default identity,
 * which same_file never matches.
 */
#include "file_identity.h"

#include <sys/stat.h>

namespace {

file_identity from_status(const struct stat& status) {
    return {true, S_ISDIR(status.st_mode), static_cast<std::uint64_t>(status.st_dev),
            static_cast<std::uint64_t>(status.st_ino)};
}

}  // namespace

file_identity identify(std::FILE* stream) {
    struct stat status;
    return fstat(fileno(stream), &status) == 0 ? from_status(status) : file_identity{};
}

file_identity identify(const char* name) {
    struct stat status;
    // stat follows symbolic links, so a link gets its target's identity.
    return stat(name, &status) == 0 ? from_status(status) : file_identity{};
}
