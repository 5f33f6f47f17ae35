// Copies that carry a file's times and permission bits along with its content.
#include <system_error>

#include "app/files.h"
#include "app/platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace dorazo {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
struct WinHandle {
    HANDLE handle;
    explicit WinHandle(HANDLE h) : handle(h) {}
    ~WinHandle() {
        if (handle != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
        }
    }
    WinHandle(const WinHandle&) = delete;
    WinHandle& operator=(const WinHandle&) = delete;
};

[[noreturn]] void throw_last_error(const std::string& what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}

struct FileTimes {
    FILETIME access;
    FILETIME modification;
};

HANDLE open_attributes(const fs::path& path, DWORD access) {
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

FileTimes read_times(const fs::path& from) {
    WinHandle file(open_attributes(from, FILE_READ_ATTRIBUTES));
    FileTimes times{};
    if (file.handle == INVALID_HANDLE_VALUE || !GetFileTime(file.handle, nullptr, &times.access, &times.modification)) {
        throw_last_error("cannot read the times of " + from_fs_path(from));
    }
    return times;
}

void write_times(const fs::path& to, const FileTimes& times) {
    WinHandle file(open_attributes(to, FILE_WRITE_ATTRIBUTES));
    if (file.handle == INVALID_HANDLE_VALUE || !SetFileTime(file.handle, nullptr, &times.access, &times.modification)) {
        throw_last_error("cannot set the times of " + from_fs_path(to));
    }
}
#else
struct FileTimes {
    timespec access;
    timespec modification;
};

FileTimes read_times(const fs::path& from) {
    struct stat status {};
    if (::stat(from.c_str(), &status) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot read the times of " + from_fs_path(from));
    }
#ifdef __APPLE__
    return {status.st_atimespec, status.st_mtimespec};
#else
    return {status.st_atim, status.st_mtim};
#endif
}

void write_times(const fs::path& to, const FileTimes& times) {
    const timespec both[2] = {times.access, times.modification};
    if (::utimensat(AT_FDCWD, to.c_str(), both, 0) != 0) {
        throw std::system_error(errno, std::generic_category(), "cannot set the times of " + from_fs_path(to));
    }
}
#endif

}  // namespace

void copy_file_with_metadata(const fs::path& from, const fs::path& to) {
    const FileTimes times = read_times(from);
    const fs::perms permissions = fs::status(from).permissions();
    const fs::path temporary = temporary_sibling(to);
    try {
        fs::copy_file(from, temporary, fs::copy_options::overwrite_existing);
        // Times before permissions: on Windows a read-only file takes no new times.
        write_times(temporary, times);
        fs::permissions(temporary, permissions, fs::perm_options::replace);
        move_replacing(temporary, to);
    } catch (...) {
        std::error_code ignored;
        fs::permissions(temporary, fs::perms::owner_write, fs::perm_options::add, ignored);
        fs::remove(temporary, ignored);
        throw;
    }
}

}  // namespace dorazo
