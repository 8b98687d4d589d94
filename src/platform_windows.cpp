// Windows: names are UTF-16 and reach the system whole through its wide
// calls; text files have CR LF line ends; the console shows UTF-16.

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cerrno>
#include <bit>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "encoding.h"
#include "look_up_error.h"
#include "platform.h"

namespace {

// A closed standard descriptor would be the next one handed out: the output
// would become standard output, and the messages would land in it.
void open_closed_standard_descriptors() {
    for (int descriptor = 0; descriptor <= 2; ++descriptor) {
        const intptr_t handle = _get_osfhandle(descriptor);
        if (handle != -1 && handle != -2)
            continue;
        const int null = _wopen(L"NUL", _O_RDWR | _O_BINARY);
        if (null >= 0 && null != descriptor) {
            _dup2(null, descriptor);
            _close(null);
        }
    }
}

// A C stream on a handle just opened; the handle is closed when that fails.
std::FILE* stream_on(HANDLE handle, int flags, const char* mode) {
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(handle), flags);
    if (descriptor == -1) {
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* stream = _fdopen(descriptor, mode);
    if (!stream)
        _close(descriptor);
    return stream;
}

HANDLE handle_of(std::FILE* stream) { return reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))); }

std::uint64_t from_parts(DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; }

std::uint64_t from_time(const FILETIME& time) { return from_parts(time.dwHighDateTime, time.dwLowDateTime); }

// Windows reports no inode numbers through stat; the volume serial number and
// the file id of an open handle identify a file instead. The 128-bit id is
// unique on every file system (the 64-bit index is not on ReFS); the 64-bit
// one serves where the system has no 128-bit ids (before Windows 8), or
// gives 0 for them (some shares), as it may for the 64-bit one too.
file_identity from_handle(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info;
    if (handle == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(handle, &info))
        return {};
    const bool is_directory = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const std::uint64_t index = from_parts(info.nFileIndexHigh, info.nFileIndexLow);
    file_identity identity{true,
                           is_directory,
                           !is_directory && GetFileType(handle) == FILE_TYPE_DISK,
                           info.dwVolumeSerialNumber,
                           index,
                           0,
                           from_parts(info.nFileSizeHigh, info.nFileSizeLow),
                           index,
                           from_time(info.ftCreationTime),
                           from_time(info.ftLastWriteTime)};
    identity.links = info.nNumberOfLinks;
    FILE_ID_INFO id;
    if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id) &&
        std::any_of(std::begin(id.FileId.Identifier), std::end(id.FileId.Identifier),
                    [](BYTE part) { return part != 0; })) {
        identity.volume = id.VolumeSerialNumber;
        std::memcpy(&identity.index, id.FileId.Identifier, 8);
        std::memcpy(&identity.index_high, id.FileId.Identifier + 8, 8);
    }
    return identity;
}

// The 64-bit file index alone. Unlike the volume serial number, which the
// full identity takes along and which wine works out anew on every call, it
// costs no more than the size.
std::optional<std::uint64_t> short_index_of(HANDLE handle) {
    IO_STATUS_BLOCK status;
    FILE_INTERNAL_INFORMATION internal;
    if (NtQueryInformationFile(handle, &status, &internal, sizeof internal, FileInternalInformation) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(internal.IndexNumber.QuadPart);
}

// No file, as a name that failed with `error` tells it: where that does not
// say that nothing is there, no other reading of the name is to be tried.
file_identity nothing_by(DWORD error) {
    file_identity none;
    none.cannot_open = !leads_nowhere(error);
    return none;
}

std::optional<std::wstring> final_path_of(HANDLE handle) {
    constexpr DWORD flags = FILE_NAME_NORMALIZED | VOLUME_NAME_DOS;
    std::wstring path(MAX_PATH, L'\0');
    DWORD size = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), flags);
    // Too small: the size it takes, with the terminating zero.
    if (size >= path.size()) {
        path.resize(size);
        size = GetFinalPathNameByHandleW(handle, path.data(), static_cast<DWORD>(path.size()), flags);
    }
    if (size == 0 || size >= path.size())
        return std::nullopt;
    path.resize(size);
    return path;
}

// `text` in a code page of the system's, as UTF-16 into `out`; its length, or
// nothing when it does not fit.
std::optional<std::size_t> from_system_code_page(UINT code_page, std::string_view text,
                                                 std::span<wchar_t> out) {
    if (text.empty())
        return 0;
    const int size = MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()),
                                         out.data(), static_cast<int>(out.size()));
    return size > 0 ? std::optional<std::size_t>(size) : std::nullopt;
}

void write_console(const wchar_t* text, std::size_t size) {
    const HANDLE console = GetStdHandle(STD_OUTPUT_HANDLE);
    // Older consoles refuse very large writes.
    constexpr std::size_t most_at_once = 8192;
    for (std::size_t at = 0; at < size; at += most_at_once) {
        DWORD written;
        WriteConsoleW(console, text + at, static_cast<DWORD>(std::min(most_at_once, size - at)),
                      &written, nullptr);
    }
}

}  // namespace

// Built with -municode: the command line arrives as UTF-16, so that names
// outside the ANSI code page survive.
int wmain(int argc, wchar_t* argv[]) {
    open_closed_standard_descriptors();
    return run(argc, argv);
}

// The exe reserves its stack itself (2 MiB, the MinGW linker's default), far more
// than the run needs; no limit of the user's makes it smaller.
bool stack_too_small_for_run() { return false; }

const bool text_mode_files = true;

std::FILE* open_file(const wchar_t* name, const char* mode) {
    wchar_t wide_mode[8] = {};
    std::copy_n(mode, std::min<std::size_t>(std::strlen(mode), 6), wide_mode);
    // Files are read from their start to their end: the system may read
    // ahead further (FILE_FLAG_SEQUENTIAL_SCAN).
    if (mode[0] == 'r')
        wide_mode[std::wcslen(wide_mode)] = L'S';
    return _wfopen(name, wide_mode);
}

std::FILE* open_list(const wchar_t* name) {
    const HANDLE handle = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return stream_on(handle, _O_RDONLY | _O_BINARY, "rb");
}

std::FILE* open_output(const wchar_t* name, bool& existed) {
    // Readers may share it: a listed page that is the output must still open,
    // to be recognised as such.
    // Its identity takes the right to read its attributes, which writing
    // alone does not give.
    const HANDLE handle = CreateFileW(name, GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    existed = handle != INVALID_HANDLE_VALUE && GetLastError() == ERROR_ALREADY_EXISTS;
    return stream_on(handle, _O_BINARY, "wb");
}

bool out_of_descriptors() { return errno == EMFILE || errno == ENFILE; }

std::FILE* open_plain_file(const wchar_t* name, const file_identity& other, file_identity& identity,
                           bool& leads_nowhere) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(name, GetFileExInfoStandard, &data)) {
        // Where it cannot tell, the run finds out for itself.
        leads_nowhere = ::leads_nowhere(GetLastError());
        return nullptr;
    }
    const bool is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    leads_nowhere = is_directory;
    // A link is left to the run, and so is the device namespace (pipes and
    // devices by their \\.\ or \\?\ names), which opening may disturb.
    const std::wstring_view view(name);
    if (is_directory || (data.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0 ||
        view.starts_with(L"\\\\.\\") || view.starts_with(L"\\\\?\\") || view.starts_with(L"//./") ||
        view.starts_with(L"//?/"))
        return nullptr;
    // Shared for deleting and renaming too: while the page waits for its
    // turn, other programs may do with it what they could if it were closed.
    // A link put in its place meanwhile is opened as the link, not followed.
    const HANDLE handle =
        CreateFileW(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return nullptr;
    FILE_ATTRIBUTE_TAG_INFO tag;
    if (GetFileType(handle) != FILE_TYPE_DISK ||
        !GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag) ||
        (tag.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
        CloseHandle(handle);
        return nullptr;
    }
    std::FILE* file = stream_on(handle, _O_RDONLY | _O_BINARY, "rb");
    if (file)
        identity = identify(file, other);
    return file;
}

// A handle of its own, opened anew on the same file: its reads do not move
// the stream's place. Windows serialises the reads of a handle opened
// without overlapped reads, so the helpers' block reads on it take turns: one
// block is read ahead while the run searches and writes the last one.
read_handle handle_for_reads_at(std::FILE* stream) {
    const HANDLE own = ReOpenFile(handle_of(stream), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  FILE_FLAG_SEQUENTIAL_SCAN);
    return own == INVALID_HANDLE_VALUE ? no_read_handle : reinterpret_cast<read_handle>(own);
}

std::size_t read_at(read_handle handle, char* to, std::size_t size, std::uint64_t offset, bool& failed) {
    std::size_t got = 0;
    while (got < size) {
        OVERLAPPED at{};
        at.Offset = static_cast<DWORD>(offset + got);
        at.OffsetHigh = static_cast<DWORD>((offset + got) >> 32);
        DWORD read = 0;
        const DWORD wanted = static_cast<DWORD>(std::min<std::size_t>(size - got, 1 << 30));
        if (!ReadFile(reinterpret_cast<HANDLE>(handle), to + got, wanted, &read, &at)) {
            failed = GetLastError() != ERROR_HANDLE_EOF;
            break;
        }
        if (read == 0)
            break;
        got += read;
    }
    return got;
}

void close_read_handle(read_handle handle) { CloseHandle(reinterpret_cast<HANDLE>(handle)); }

// Windows takes the hint when a file is opened (FILE_FLAG_SEQUENTIAL_SCAN):
// every page is opened with it.
void expect_sequential_reads(std::FILE*) {}

// Windows has no hint that a file will be read, nor a cheap sign of what is
// in memory: the page's own open asks for sequential reads.
page_start expect_reading_soon(const wchar_t*) { return page_start::not_known; }
page_start where_start_is(std::FILE*) { return page_start::not_known; }

std::size_t read_available(std::FILE* file, char* to, std::size_t size, bool& failed) {
    const int got = _read(_fileno(file), to, static_cast<unsigned>(std::min<std::size_t>(size, 1 << 30)));
    failed = failed || got < 0;
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

std::optional<file_version> version_of(std::FILE* stream) {
    const HANDLE handle = handle_of(stream);
    FILE_BASIC_INFO basic;
    FILE_STANDARD_INFO standard;
    if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic, sizeof basic) ||
        !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard))
        return std::nullopt;
    return file_version{static_cast<std::uint64_t>(standard.EndOfFile.QuadPart),
                        static_cast<std::uint64_t>(basic.ChangeTime.QuadPart),
                        static_cast<std::uint64_t>(basic.LastWriteTime.QuadPart)};
}

std::size_t usable_processors() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0)
        return 1;
    return static_cast<std::size_t>(std::popcount(process));
}

// The C runtime's streams, which every page is opened as.
std::size_t open_file_limit() { return static_cast<std::size_t>(_getmaxstdio()); }

bool empty_file(std::FILE* file) {
    const HANDLE handle = handle_of(file);
    LARGE_INTEGER start{};
    return SetFilePointerEx(handle, start, nullptr, FILE_BEGIN) && SetEndOfFile(handle);
}

std::optional<std::uint64_t> write_position(std::FILE* file) {
    const __int64 position = _ftelli64(file);
    return position >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(position)) : std::nullopt;
}

// The runtime's seek writes out the buffer and moves the handle's own
// position, where the file is then cut.
bool cut_back_to(std::FILE* file, std::uint64_t position) {
    return _fseeki64(file, static_cast<__int64>(position), SEEK_SET) == 0 && SetEndOfFile(handle_of(file));
}

// The share modes of open_list and open_output keep other runs out already.
bool hold(std::FILE*, holding) { return true; }

file_identity identify(std::FILE* stream) {
    file_identity identity = from_handle(handle_of(stream));
    identity.stream = stream;
    return identity;
}

// A page opened for reading is no folder (a folder does not open so), so its
// size (for reading it no further), its type (a pipe or a device is read to
// its end) and its index tell all the merge needs; the full identity only
// where the index is the other file's.
file_identity identify(std::FILE* stream, const file_identity& other) {
    const HANDLE handle = handle_of(stream);
    FILE_STANDARD_INFO standard;
    if (!other.known || !GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard))
        return identify(stream);
    const std::optional<std::uint64_t> index = short_index_of(handle);
    if (!index || *index == other.short_index)
        return identify(stream);
    file_identity identity;
    identity.known = true;
    identity.is_directory = standard.Directory;
    identity.is_regular = !standard.Directory && GetFileType(handle) == FILE_TYPE_DISK;
    identity.size = static_cast<std::uint64_t>(standard.EndOfFile.QuadPart);
    identity.short_index = *index;
    identity.partial = true;
    return identity;
}

file_identity identify(const wchar_t* name) {
    // No access rights asked: this only looks at the file. Backup semantics
    // let the handle open a folder as well.
    const HANDLE handle =
        CreateFileW(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                    OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return nothing_by(GetLastError());
    file_identity identity = from_handle(handle);
    // There, but it tells nothing of itself.
    identity.cannot_open = !identity.known;
    CloseHandle(handle);
    return identity;
}

// A file is the same file whatever its name, so it has the same size and
// times by any of them: a name whose size or times differ leads elsewhere.
// A reparse point (a symbolic link, a junction) tells its own, not those of
// where it leads, and gets the full identity.
file_identity identify(const wchar_t* name, const file_identity& other) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!other.known)
        return identify(name);
    // Where the attributes cannot be read, the merge's open, which asks for
    // more, fails as well (look_up_error.h). Under wine a FIFO or a device
    // tells none either, and is taken for no file, as a socket must be.
    if (!GetFileAttributesExW(name, GetFileExInfoStandard, &data))
        return nothing_by(GetLastError());
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return identify(name);
    file_identity identity;
    identity.known = true;
    identity.is_directory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    identity.size = from_parts(data.nFileSizeHigh, data.nFileSizeLow);
    identity.created = from_time(data.ftCreationTime);
    identity.written = from_time(data.ftLastWriteTime);
    if (!identity.is_directory && identity.size == other.size && identity.created == other.created &&
        identity.written == other.written)
        return identify(name);
    identity.partial = true;
    return identity;
}

std::optional<std::wstring> final_path(const wchar_t* name) {
    // As identify(name) looks at it: without access rights, a folder too.
    const HANDLE handle = CreateFileW(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return std::nullopt;
    std::optional<std::wstring> path = final_path_of(handle);
    CloseHandle(handle);
    return path;
}

std::optional<std::wstring> final_path(std::FILE* stream) { return final_path_of(handle_of(stream)); }

std::optional<std::size_t> from_code_page(code_page page, std::string_view text, std::span<wchar_t> out) {
    return from_system_code_page(page == code_page::ansi ? CP_ACP : CP_OEMCP, text, out);
}

bool output_is_console() {
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

void write_to_console(std::u32string_view characters) {
    constexpr std::size_t stretch = 1024;
    wchar_t wide[2 * stretch];
    while (!characters.empty()) {
        std::size_t size = 0;
        for (const char32_t character : characters.substr(0, stretch))
            size += encode(character, wide + size);
        characters.remove_prefix(std::min(stretch, characters.size()));
        write_console(wide, size);
    }
}

console_facts facts_of_console() {
    // The list's size is the count of processes, or the count it would take
    // where there are more; 0 without a console.
    DWORD process;
    const DWORD processes = GetConsoleProcessList(&process, 1);
    DWORD mode;
    return {processes, GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0,
            GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0};
}

void wait_for_key_press() {
    // Console input is read as events, so that nothing is echoed and a key
    // needs no Enter after it; the key's release, the mouse and the window's
    // own events are passed over.
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    INPUT_RECORD record;
    DWORD read;
    while (ReadConsoleInputW(input, &record, 1, &read) && read == 1)
        if (record.EventType == KEY_EVENT && record.Event.KeyEvent.bKeyDown)
            return;
}
