// The native file operations on Windows.
#include "app/native_file.h"

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include <windows.h>

#include "app/platform.h"
#include "app/scoped_handle_win32.h"

namespace dorazo {

namespace fs = std::filesystem;

namespace {

// The path as the W calls take it past 260 characters: an absolute path in
// its extended-length form, which Windows takes as it is (the manifest's
// longPathAware is not enough before Windows 10, nor without the system's
// long-path setting). A relative path stays relative.
std::wstring long_form(const fs::path& path) {
    // Goes through UTF-8 so the platform-neutral extended_length_path rules apply. For example,
    // "C:\a\..\b" comes back as "\\?\C:\b", while "a\b" comes back unchanged.
    return to_fs_path(extended_length_path(Platform::Windows, from_fs_path(path))).native();
}

// The classes keep handles as integers. These casts convert between that form and HANDLE, and
// NO_HANDLE is INVALID_HANDLE_VALUE in integer form, marking a handle that is closed or was never
// opened.
HANDLE handle_of(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }
std::intptr_t raw(HANDLE handle) { return reinterpret_cast<std::intptr_t>(handle); }
const std::intptr_t NO_HANDLE = raw(INVALID_HANDLE_VALUE);

// Size, volume serial number, file index and last-write time all come from one call.
// remove_if_unchanged compares the whole FileState, so a change in any of them counts. A failed
// query throws system_error carrying the last error.
FileState state_of(HANDLE handle, const fs::path& path) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info)) {
        throw_last_error("cannot read the size of " + from_fs_path(path));
    }
    FileState state;
    // Each 64-bit value arrives as two DWORDs, and the high one is shifted up 32 bits. For
    // example, high 1 and low 5 give 4294967301.
    state.size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    state.device = info.dwVolumeSerialNumber;
    state.file = (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
    // The write time stays in raw FILETIME ticks (100-nanosecond units) with no change of epoch.
    state.modified = static_cast<std::int64_t>((std::uint64_t{info.ftLastWriteTime.dwHighDateTime} << 32) |
                                               info.ftLastWriteTime.dwLowDateTime);
    return state;
}

// Opens for metadata only, and the caller must check for INVALID_HANDLE_VALUE.
// FILE_FLAG_BACKUP_SEMANTICS lets folders open too, and full sharing avoids clashing with other
// holders.
HANDLE open_attributes(const fs::path& path, DWORD access) {
    return CreateFileW(long_form(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

// Joins the two halves into one signed count, and file_time splits it back the same way, so
// file_time(ticks(t)) gives t again.
std::int64_t ticks(const FILETIME& time) {
    return static_cast<std::int64_t>((std::uint64_t{time.dwHighDateTime} << 32) | time.dwLowDateTime);
}

FILETIME file_time(std::int64_t value) {
    const auto bits = static_cast<std::uint64_t>(value);
    return {static_cast<DWORD>(bits & 0xFFFFFFFFu), static_cast<DWORD>(bits >> 32)};
}

// The final path of an existing file or folder, links and junctions resolved.
std::optional<fs::path> final_path(const fs::path& existing) {
    // Access 0 is enough for GetFinalPathNameByHandleW. A path that cannot be opened gives
    // nullopt, not an error.
    const ScopedHandle file(open_attributes(existing, 0));
    if (file.get() == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    std::wstring buffer(1024, L'\0');
    // When the buffer is too small, the call returns the size it needs, so the second call gets
    // that much room. A result that still does not fit, or a zero, gives nullopt.
    DWORD length = GetFinalPathNameByHandleW(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), 0);
    if (length >= buffer.size()) {
        buffer.resize(length + 1);
        length = GetFinalPathNameByHandleW(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), 0);
    }
    if (length == 0 || length >= buffer.size()) {
        return std::nullopt;
    }
    buffer.resize(length);
    // The system answers in extended-length form, and the prefix is stripped so callers get an
    // ordinary path. For example, "\\?\UNC\srv\sh\x" becomes "\\srv\sh\x" and "\\?\C:\x" becomes
    // "C:\x".
    if (buffer.starts_with(L"\\\\?\\UNC\\")) {
        buffer = L"\\\\" + buffer.substr(8);
    } else if (buffer.starts_with(L"\\\\?\\")) {
        buffer = buffer.substr(4);
    }
    return fs::path(buffer);
}

}  // namespace

unsigned long current_process_id() { return static_cast<unsigned long>(GetCurrentProcessId()); }

// Must run right after the failing Win32 call, before any other call can overwrite the thread's
// last error.
void throw_last_error(const std::string& what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

// The sharing flags let other programs still write, rename or delete the file while it is read.
// FILE_FLAG_SEQUENTIAL_SCAN asks for read-ahead.
FileReader::FileReader(const fs::path& path)
    : path_(path),
      handle_(
          raw(CreateFileW(long_form(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr))) {
    if (handle_ == NO_HANDLE) {
        throw_last_error("cannot open " + from_fs_path(path));
    }
}

FileReader::~FileReader() { close(); }

// A positional read: the OVERLAPPED offset makes each call read at its own position, whatever
// earlier reads did. It returns the bytes that came, possibly fewer than asked, and zero means the
// end of the file.
std::size_t FileReader::read_at(std::uint64_t offset, char* buffer, std::size_t n) {
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    // ReadFile takes a DWORD count, so one call asks for at most 2^30 bytes, and callers loop for
    // more.
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
    if (!ReadFile(handle_of(handle_), buffer, want, &got, &position)) {
        // A read at or past the end reports ERROR_HANDLE_EOF as a failure, and it is turned into
        // the zero-byte result.
        if (GetLastError() == ERROR_HANDLE_EOF) {
            return 0;
        }
        throw_last_error("cannot read " + from_fs_path(path_));
    }
    return got;
}

FileState FileReader::state() const { return state_of(handle_of(handle_), path_); }

// Setting NO_HANDLE makes a second call, such as the destructor's, do nothing.
void FileReader::close() noexcept {
    if (handle_ != NO_HANDLE) {
        CloseHandle(handle_of(handle_));
        handle_ = NO_HANDLE;
    }
}

NewFile::NewFile(fs::path path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}

// The moved-from object gets NO_HANDLE so that its destructor leaves alone the handle now owned
// here.
NewFile::NewFile(NewFile&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, NO_HANDLE)),
      written_(other.written_),
      written_back_(other.written_back_) {}

// The access argument is not used here. Share mode 0 keeps every other open out while the handle
// lives. Only an existing name gives nullopt, and other failures throw.
std::optional<NewFile> NewFile::create_exclusive(const fs::path& path, NewFileAccess) {
    // CREATE_NEW fails for any existing name, a link included.
    const HANDLE handle =
        CreateFileW(long_form(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // Both codes are accepted as meaning that the name already exists.
        if (GetLastError() == ERROR_FILE_EXISTS || GetLastError() == ERROR_ALREADY_EXISTS) {
            return std::nullopt;
        }
        throw_last_error("cannot create " + from_fs_path(path));
    }
    return NewFile(path, raw(handle));
}

// Closes without flushing and without reporting a failure. Only sync_and_close flushes and checks
// the close.
NewFile::~NewFile() {
    if (handle_ != NO_HANDLE) {
        CloseHandle(handle_of(handle_));
    }
}

// WriteFile may write less than asked, so the loop advances by what was written until nothing is
// left, and written_ keeps the running total. An empty view writes nothing.
void NewFile::write_all(std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t n = bytes.size();
    while (n > 0) {
        DWORD written = 0;
        // Same 2^30-byte cap per call as in read_at, for the DWORD count.
        const DWORD part = static_cast<DWORD>(std::min<std::size_t>(n, 1u << 30));
        if (!WriteFile(handle_of(handle_), data, part, &written, nullptr)) {
            throw_last_error("cannot write " + from_fs_path(path_));
        }
        data += written;
        n -= written;
        written_ += written;
    }
}

void NewFile::start_writeback() {
    // Windows has no request to start the write-back early; the flush does it all.
}

// The flush comes first so the data is on the disk before the close. The handle is marked closed
// before the close result is checked, so the destructor never closes it a second time.
void NewFile::sync_and_close() {
    if (!FlushFileBuffers(handle_of(handle_))) {
        throw_last_error("cannot write " + from_fs_path(path_));
    }
    const BOOL closed = CloseHandle(handle_of(handle_));
    handle_ = NO_HANDLE;
    if (!closed) {
        throw_last_error("cannot write " + from_fs_path(path_));
    }
}

// Creates or truncates the temporary file, writes it whole, flushes it and closes it. The handle
// is closed on every path, and a failure throws the error of the write or flush that failed.
// keep_mode_of is not used.
void write_synced_file(const fs::path& temporary, std::string_view bytes, const fs::path& /*keep_mode_of*/) {
    // A replaced file's attributes are the rename's business on Windows.
    HANDLE file = CreateFileW(long_form(temporary).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        throw_last_error("cannot open " + temporary.string());
    }
    std::size_t written = 0;
    bool ok = true;
    // A failed write ends the loop, yet done still adds what that call managed to write.
    while (ok && written < bytes.size()) {
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1UL << 30));
        DWORD done = 0;
        ok = WriteFile(file, bytes.data() + written, piece, &done, nullptr) != FALSE;
        written += done;
    }
    // On the disk before the rename, as fsync does elsewhere.
    ok = ok && FlushFileBuffers(file) != FALSE;
    // Saved before CloseHandle, which may overwrite the last error. SetLastError puts it back so
    // that the exception reports the write or flush failure.
    const DWORD write_error = GetLastError();
    CloseHandle(file);
    if (!ok) {
        SetLastError(write_error);
        throw_last_error("cannot write " + temporary.string());
    }
}

// Returns false only when the two paths are on different volumes, and every other failure throws.
// MOVEFILE_WRITE_THROUGH makes the call return only once the move has reached the disk.
bool rename_replacing(const fs::path& from, const fs::path& to) {
    if (MoveFileExW(long_form(from).c_str(), long_form(to).c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return true;
    }
    if (GetLastError() == ERROR_NOT_SAME_DEVICE) {
        return false;
    }
    throw_last_error("cannot move " + from.string() + " to " + to.string());
}

// Without MOVEFILE_REPLACE_EXISTING an existing target makes the move fail. That case returns
// false, and other failures throw.
bool rename_without_replacing(const fs::path& from, const fs::path& to) {
    if (MoveFileExW(long_form(from).c_str(), long_form(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
        return true;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS || GetLastError() == ERROR_FILE_EXISTS) {
        return false;
    }
    throw_last_error("cannot rename " + from_fs_path(from) + " to " + from_fs_path(to));
}

// Gives gone when nothing is at the path, and changed, with nothing deleted, when the FileState
// differs. FILE_FLAG_OPEN_REPARSE_POINT opens a link itself, not its target, and
// FILE_READ_ATTRIBUTES is what state_of needs.
RemovalResult remove_if_unchanged(const fs::path& path, const FileState& expected) {
    // Opened for deletion while nobody may write to it: the check and the
    // deletion see the same content. A client holding the file open for
    // writing makes the open fail, and the file stays.
    const ScopedHandle file(CreateFileW(long_form(path).c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) {
            return RemovalResult::gone;
        }
        throw_last_error("cannot delete " + from_fs_path(path));
    }
    // state_of throws if the information cannot be read, and ScopedHandle still closes the handle.
    if (state_of(file.get(), path) != expected) {
        return RemovalResult::changed;
    }
    // Marks the file for deletion, which takes effect once the last handle to it closes. At the
    // earliest that is when file goes out of scope.
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    if (!SetFileInformationByHandle(file.get(), FileDispositionInfo, &disposition, sizeof disposition)) {
        throw_last_error("cannot delete " + from_fs_path(path));
    }
    return RemovalResult::deleted;
}

// Throws when either the open or GetFileTime fails, with the last error of whichever failed. The
// creation time is not read. Only the whole tick counts are filled, and the other two fields are
// 0.
FileTimes read_file_times(const fs::path& path) {
    const ScopedHandle file(open_attributes(path, FILE_READ_ATTRIBUTES));
    FILETIME access{};
    FILETIME modification{};
    if (file.get() == INVALID_HANDLE_VALUE || !GetFileTime(file.get(), nullptr, &access, &modification)) {
        throw_last_error("cannot read the times of " + from_fs_path(path));
    }
    return {ticks(access), 0, ticks(modification), 0};
}

// Only access_whole and modification_whole are used. The null creation pointer leaves the creation
// time unchanged.
void write_file_times(const fs::path& path, const FileTimes& times) {
    const ScopedHandle file(open_attributes(path, FILE_WRITE_ATTRIBUTES));
    const FILETIME access = file_time(times.access_whole);
    const FILETIME modification = file_time(times.modification_whole);
    if (file.get() == INVALID_HANDLE_VALUE || !SetFileTime(file.get(), nullptr, &access, &modification)) {
        throw_last_error("cannot set the times of " + from_fs_path(path));
    }
}

// Throws ERROR_ACCESS_DENIED for an existing read-only file. A missing path
// (INVALID_FILE_ATTRIBUTES) or a folder passes without error.
void refuse_read_only_file(const fs::path& path) {
    // Asked here rather than left to the replacing rename, which not every
    // Windows file system (nor Wine) refuses over a read-only file.
    const DWORD attributes = GetFileAttributesW(long_form(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
        (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
        throw std::system_error(ERROR_ACCESS_DENIED, std::system_category(),
                                "cannot open " + from_fs_path(path) + " for writing");
    }
}

// Clears read-only so that a later replacing rename can succeed, and returns the old attributes
// for restore_attributes. A file with only FILE_ATTRIBUTE_READONLY is set to
// FILE_ATTRIBUTE_NORMAL. nullopt means nothing was changed and nothing needs restoring.
std::optional<std::uint32_t> allow_replacing(const fs::path& path) {
    const std::wstring name = long_form(path);
    const DWORD attributes = GetFileAttributesW(name.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return std::nullopt;  // nothing there yet: nothing to replace
    }
    const std::optional<std::uint32_t> replaceable = attributes_to_replace(attributes);
    if (!replaceable) {
        return std::nullopt;
    }
    if (!SetFileAttributesW(name.c_str(), *replaceable)) {
        throw_last_error("cannot clear the read-only attribute of " + from_fs_path(path));
    }
    return attributes;
}

// long_form may throw while converting the name, and that is swallowed to keep noexcept. A failing
// SetFileAttributesW is ignored as well.
void restore_attributes(const fs::path& path, std::uint32_t attributes) noexcept {
    try {
        SetFileAttributesW(long_form(path).c_str(), attributes);
    } catch (...) {
        // A name that cannot be converted was not changed either.
    }
}

// Any other failure, such as a missing file or denied access, also returns false.
bool held_by_another_program(const fs::path& path) {
    // Opened for deletion while sharing everything: only a program that holds
    // the file without sharing its deletion (a running game, a virus scanner,
    // an editor) makes this fail with a sharing violation.
    const ScopedHandle file(CreateFileW(long_form(path).c_str(), DELETE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (file.get() != INVALID_HANDLE_VALUE) {
        return false;
    }
    const DWORD error = GetLastError();
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

// Creates or truncates the file in binary mode, and _wfopen returns null on failure.
std::FILE* open_for_writing(const fs::path& path) {
    return _wfopen(long_form(path).c_str(), L"wb");
}

// Appends in binary mode and creates the file if needed. The path goes to _wfopen as it is.
std::FILE* open_for_appending(const fs::path& path) { return _wfopen(path.c_str(), L"ab"); }

// For "C:\link\new\f.txt" where only C:\link exists, rest becomes "new\f.txt" and final_path
// resolves "C:\link". The result is the resolved path joined with rest, then normalised. Without
// an existing part that opens, the result is nullopt.
std::optional<fs::path> resolve_links(const fs::path& absolute) {
    // The deepest part that exists, resolved by the system; the rest as written.
    std::error_code error;
    fs::path existing = absolute;
    fs::path rest;
    // With the error_code, fs::exists does not throw, and an error counts as missing so the walk
    // goes on upward. The walk stops at a root, which has no relative path.
    while (!fs::exists(existing, error) && existing.has_relative_path()) {
        rest = existing.filename() / rest;
        existing = existing.parent_path();
    }
    const std::optional<fs::path> resolved = final_path(existing);
    if (!resolved) {
        return std::nullopt;
    }
    return (rest.empty() ? *resolved : *resolved / rest).lexically_normal();
}

// Only a file on disk that is not a folder is read, and a size over the limit throws before
// anything is read.
std::string read_regular_file(const fs::path& path, std::uint64_t limit) {
    const ScopedHandle file(CreateFileW(long_form(path).c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        throw_last_error("cannot open " + from_fs_path(path));
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(file.get()) != FILE_TYPE_DISK || !GetFileInformationByHandle(file.get(), &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        throw std::runtime_error(from_fs_path(path) + " is not a regular file");
    }
    const std::uint64_t size = (std::uint64_t{info.nFileSizeHigh} << 32) | info.nFileSizeLow;
    if (size > limit) {
        throw std::runtime_error(
            fmt::format("{} has {} bytes, more than the {} it may have", from_fs_path(path), size, limit));
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::size_t filled = 0;
    // Reading goes on until ReadFile returns 0, so a file that shrank is cut by the final resize.
    // A file that grew is read on, in steps of at most 64 KiB. For example, with limit 10 and size
    // 10, the buffer grows to 11, and one extra byte fills it, so the next pass throws.
    while (true) {
        if (filled == bytes.size()) {
            // The file may have grown since: one byte more than the limit is enough to tell.
            bytes.resize(std::min<std::uint64_t>(limit + 1, bytes.size() + 64 * 1024));
            if (filled == bytes.size()) {
                throw std::runtime_error(
                    fmt::format("{} has more than the {} bytes it may have", from_fs_path(path), limit));
            }
        }
        DWORD got = 0;
        const auto want = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - filled, 1u << 30));
        if (!ReadFile(file.get(), bytes.data() + filled, want, &got, nullptr)) {
            throw_last_error("cannot read " + from_fs_path(path));
        }
        if (got == 0) {
            break;
        }
        filled += got;
    }
    bytes.resize(filled);
    return bytes;
}

// localtime_s here takes the tm first. If it fails, the zeroed tm is returned.
std::tm local_time(std::time_t when) {
    std::tm local{};
    localtime_s(&local, &when);
    return local;
}

}  // namespace dorazo
