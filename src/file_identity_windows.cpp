#include "file_identity.h"

#include <io.h>
#include <windows.h>

// Windows reports no inode numbers through stat; the volume serial number and
// the file index of an open handle identify a file instead.

namespace {

file_identity from_handle(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info;
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info))
        return {};
    return {true, (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0,
            info.dwVolumeSerialNumber,
            (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

}  // namespace

file_identity identify(std::FILE* stream) {
    return from_handle(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))));
}

file_identity identify(const char* name) {
    // No access rights asked: this only looks at the file. Backup semantics
    // let the handle open a folder as well.
    const HANDLE handle =
        CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return {};
    const file_identity identity = from_handle(handle);
    CloseHandle(handle);
    return identity;
}
