// The native file operations on POSIX systems (Linux, macOS).
#include "app/native_file.h"

#include <algorithm>
#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/platform.h"

namespace dorazo {

namespace fs = std::filesystem;

namespace {

// Handles hold the descriptor widened to intptr_t; this narrows it back for the system calls.
int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

// macOS names the nanosecond stat times st_mtimespec and st_atimespec, other systems st_mtim and
// st_atim; these two helpers hide that difference.
timespec modification_time(const struct stat& info) {
#ifdef __APPLE__
    return info.st_mtimespec;
#else
    return info.st_mtim;
#endif
}

timespec access_time(const struct stat& info) {
#ifdef __APPLE__
    return info.st_atimespec;
#else
    return info.st_atim;
#endif
}

// Stats the open descriptor rather than the path, so the state is that of the file actually open
// even if the name now points elsewhere. The modification time becomes nanoseconds: 2 s and 500 ns
// give 2000000500.
FileState state_of(int fd, const fs::path& path) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        throw_last_error("cannot read the size of " + from_fs_path(path));
    }
    FileState state;
    state.size = static_cast<std::uint64_t>(info.st_size);
    state.device = static_cast<std::uint64_t>(info.st_dev);
    state.file = static_cast<std::uint64_t>(info.st_ino);
    const timespec modified = modification_time(info);
    state.modified = static_cast<std::int64_t>(modified.tv_sec) * 1000000000 + modified.tv_nsec;
    return state;
}

// Closes the descriptor on every return and throw from the scope; the result of close is ignored.
struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
};

}  // namespace

unsigned long current_process_id() { return static_cast<unsigned long>(::getpid()); }

void throw_last_error(const std::string& what) {
    // Falls back to EIO when errno is zero, so the thrown error never carries code 0.
    throw std::system_error(errno != 0 ? errno : EIO, std::generic_category(), what);
}

// O_CLOEXEC keeps the descriptor out of programs started later. The sequential hint is only a
// request: its result is ignored, and it is skipped where the macro is undefined.
FileReader::FileReader(const fs::path& path) : path_(path), handle_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (handle_ < 0) {
        throw_last_error("cannot open " + from_fs_path(path));
    }
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(fd_of(handle_), 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

FileReader::~FileReader() { close(); }

// pread leaves the descriptor's own offset untouched, so no seeking is needed between reads. An
// EINTR is retried; a short count is returned as it is.
std::size_t FileReader::read_at(std::uint64_t offset, char* buffer, std::size_t n) {
    while (true) {
        const ssize_t got = ::pread(fd_of(handle_), buffer, n, static_cast<off_t>(offset));
        if (got >= 0) {
            return static_cast<std::size_t>(got);
        }
        if (errno != EINTR) {
            throw_last_error("cannot read " + from_fs_path(path_));
        }
    }
}

FileState FileReader::state() const { return state_of(fd_of(handle_), path_); }

// Setting handle_ to -1 turns any later close, the destructor's included, into nothing.
void FileReader::close() noexcept {
    if (handle_ >= 0) {
        ::close(fd_of(handle_));
        handle_ = -1;
    }
}

NewFile::NewFile(fs::path path, std::intptr_t handle) : path_(std::move(path)), handle_(handle) {}

// The moved-from object gets -1, so its destructor closes nothing.
NewFile::NewFile(NewFile&& other) noexcept
    : path_(std::move(other.path_)),
      handle_(std::exchange(other.handle_, -1)),
      written_(other.written_),
      written_back_(other.written_back_) {}

std::optional<NewFile> NewFile::create_exclusive(const fs::path& path, NewFileAccess access) {
    const mode_t mode = access == NewFileAccess::owner_only ? 0600 : 0644;
    // O_CREAT with O_EXCL refuses any existing name with EEXIST, a symbolic link included even
    // when it leads nowhere; only that error becomes nullopt.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
        if (errno == EEXIST) {
            return std::nullopt;
        }
        throw_last_error("cannot create " + from_fs_path(path));
    }
    return NewFile(path, fd);
}

NewFile::~NewFile() {
    // A file never passed through sync_and_close is closed here without syncing, its close result
    // ignored.
    if (handle_ >= 0) {
        ::close(fd_of(handle_));
    }
}

void NewFile::write_all(std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t n = bytes.size();
    // write may take fewer bytes than asked, so the loop advances past what it took and retries on
    // EINTR. written_ counts every byte and is the end of start_writeback's range.
    while (n > 0) {
        const ssize_t written = ::write(fd_of(handle_), data, n);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_last_error("cannot write " + from_fs_path(path_));
        }
        data += written;
        n -= static_cast<std::size_t>(written);
        written_ += static_cast<std::uint64_t>(written);
    }
}

void NewFile::start_writeback() {
#ifdef __linux__
    // Only bytes since the previous request are submitted: after writes of 100 and then 50 bytes,
    // the second call asks for offset 100, length 50. The call's result is ignored.
    if (written_ > written_back_) {
        ::sync_file_range(fd_of(handle_), static_cast<off_t>(written_back_),
                          static_cast<off_t>(written_ - written_back_), SYNC_FILE_RANGE_WRITE);
        written_back_ = written_;
    }
#endif
}

void NewFile::sync_and_close() {
    // fsync runs before close so the data is on the disk; handle_ becomes -1 before the close
    // result is checked, so the destructor never closes it again.
    if (::fsync(fd_of(handle_)) != 0) {
        throw_last_error("cannot write " + from_fs_path(path_));
    }
    const int closed = ::close(fd_of(handle_));
    handle_ = -1;
    if (closed != 0) {
        throw_last_error("cannot write " + from_fs_path(path_));
    }
}

// Unlike NewFile, an existing temporary is reused and truncated, and a link at its name is
// followed.
void write_synced_file(const fs::path& temporary, std::string_view bytes, const fs::path& keep_mode_of) {
    // A new file gets the usual mode (0666 less the umask); a replaced one keeps its own.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        throw_last_error("cannot open " + temporary.string());
    }
    // When keep_mode_of can be stat'ed, all its mode bits 07777 are copied, setuid, setgid and
    // sticky included; otherwise the mode from open stays.
    if (struct stat existing {}; ::stat(keep_mode_of.c_str(), &existing) == 0) {
        if (::fchmod(fd, existing.st_mode & 07777) != 0) {
            // close may change errno, so it is saved and put back for the thrown error.
            const int error = errno;
            ::close(fd);
            errno = error;
            throw_last_error("cannot set the mode of " + temporary.string());
        }
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int error = errno;
            ::close(fd);
            errno = error;
            throw_last_error("cannot write " + temporary.string());
        }
        written += static_cast<std::size_t>(n);
    }
    // Both always run: a failed fsync must not leave the descriptor open.
    // The first failure is the one reported.
    const int synced = ::fsync(fd);
    // errno is read straight after fsync, before close can overwrite it.
    const int sync_error = errno;
    const int closed = ::close(fd);
    if (synced != 0 || closed != 0) {
        // When both fail, the fsync error is reported; when only close fails, its errno is still
        // current.
        errno = synced != 0 ? sync_error : errno;
        throw_last_error("cannot write " + temporary.string());
    }
}

bool rename_replacing(const fs::path& from, const fs::path& to) {
    std::error_code error;
    fs::rename(from, to, error);
    if (!error) {
        return true;
    }
    // Only a cross-device failure becomes false; every other error throws with both paths.
    if (error == std::errc::cross_device_link) {
        return false;
    }
    throw std::system_error(error, "cannot move " + from.string() + " to " + to.string());
}

bool rename_without_replacing(const fs::path& from, const fs::path& to) {
    const auto fail = [&] { throw_last_error("cannot rename " + from_fs_path(from) + " to " + from_fs_path(to)); };
#ifdef __linux__
    // RENAME_NOREPLACE has the kernel refuse an existing target in one step. EINVAL, ENOSYS and
    // ENOTSUP mean the kernel or file system lacks the flag, and fall through to the hard link.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno == EEXIST) {
        return false;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) {
        fail();
    }
#endif
    // A hard link fails when the name is taken; then the temporary goes.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        // The new name already holds the file; the result of removing the old name is ignored.
        return true;
    }
    if (errno == EEXIST) {
        return false;
    }
    // EPERM and the not-supported codes mean the file system cannot make hard links; any other
    // error throws.
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) {
        fail();
    }
    // A file system without hard links (FAT): look, then rename.
    if (fs::exists(fs::symlink_status(to))) {
        return false;
    }
    fs::rename(from, to);
    return true;
}

RemovalResult remove_if_unchanged(const fs::path& path, const FileState& expected) {
    // A POSIX file cannot be shut against writers: the check comes right
    // before the deletion, on the file the name then refers to.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) {
            return RemovalResult::gone;
        }
        throw_last_error("cannot open " + from_fs_path(path));
    }
    const FdCloser closer{fd};
    // A different file under the name, a new size or a new modification time all count as changed.
    // With O_NOFOLLOW a symbolic link at the name fails to open, which throws rather than
    // returning changed.
    if (state_of(fd, path) != expected) {
        return RemovalResult::changed;
    }
    if (::unlink(path.c_str()) != 0) {
        throw_last_error("cannot delete " + from_fs_path(path));
    }
    return RemovalResult::deleted;
}

// stat follows links, so these are the times of the file a link leads to.
FileTimes read_file_times(const fs::path& path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        throw_last_error("cannot read the times of " + from_fs_path(path));
    }
    const timespec access = access_time(status);
    const timespec modification = modification_time(status);
    return {access.tv_sec, access.tv_nsec, modification.tv_sec, modification.tv_nsec};
}

void write_file_times(const fs::path& path, const FileTimes& times) {
    // utimensat takes access first and modification second; flag 0 follows a link at the path.
    timespec both[2]{};
    both[0].tv_sec = static_cast<time_t>(times.access_whole);
    both[0].tv_nsec = static_cast<long>(times.access_fraction);
    both[1].tv_sec = static_cast<time_t>(times.modification_whole);
    both[1].tv_nsec = static_cast<long>(times.modification_fraction);
    if (::utimensat(AT_FDCWD, path.c_str(), both, 0) != 0) {
        throw_last_error("cannot set the times of " + from_fs_path(path));
    }
}

std::optional<std::uint32_t> allow_replacing(const fs::path&) {
    return std::nullopt;  // a rename replaces a file whatever its mode
}

void restore_attributes(const fs::path&, std::uint32_t) noexcept {}

bool held_by_another_program(const fs::path&) {
    return false;  // an open file never keeps a rename from replacing it
}

void refuse_read_only_file(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
        return;  // nothing there yet, or something the write itself will refuse
    }
    // No write permission bit at all counts too: a privileged process may
    // write anything, yet the player marked the file read-only.
    const bool refused = ::access(path.c_str(), W_OK) != 0;
    // When access allows writing but no write bit is set, EACCES is reported; otherwise access's
    // own errno.
    const int error = refused ? errno : EACCES;
    if (refused || (info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
        throw std::system_error(error, std::generic_category(), "cannot open " + from_fs_path(path) + " for writing");
    }
}

std::FILE* open_for_writing(const fs::path& path) {
    return std::fopen(path.c_str(), "wbe");  // "e": close-on-exec, so a launched game never inherits it
}

std::FILE* open_for_appending(const fs::path& path) { return std::fopen(path.c_str(), "abe"); }

std::optional<fs::path> resolve_links(const fs::path& absolute) {
    std::error_code error;
    // weakly_canonical resolves the longest existing prefix and appends the rest lexically; any
    // error becomes nullopt.
    fs::path resolved = fs::weakly_canonical(absolute, error);
    if (error) {
        return std::nullopt;
    }
    return resolved;
}

std::string read_regular_file(const fs::path& path, std::uint64_t limit) {
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        throw_last_error("cannot open " + from_fs_path(path));
    }
    const FdCloser closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        throw_last_error("cannot read the size of " + from_fs_path(path));
    }
    // The opened descriptor's type decides, so a FIFO or device is refused before any read.
    if (!S_ISREG(info.st_mode)) {
        throw std::runtime_error(from_fs_path(path) + " is not a regular file");
    }
    if (static_cast<std::uint64_t>(info.st_size) > limit) {
        throw std::runtime_error(fmt::format("{} has {} bytes, more than the {} it may have", from_fs_path(path),
                                             info.st_size, limit));
    }
    // The buffer starts at the size fstat reported; reading goes on until read returns 0, so a
    // file that shrank meanwhile comes out shorter.
    std::string bytes(static_cast<std::size_t>(info.st_size), '\0');
    std::size_t filled = 0;
    while (true) {
        if (filled == bytes.size()) {
            // The file may have grown since: one byte more than the limit is enough to tell.
            bytes.resize(std::min<std::uint64_t>(limit + 1, bytes.size() + 64 * 1024));
            if (filled == bytes.size()) {
                throw std::runtime_error(fmt::format("{} has more than the {} bytes it may have",
                                                     from_fs_path(path), limit));
            }
        }
        const ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw_last_error("cannot read " + from_fs_path(path));
        }
        if (got == 0) {
            break;
        }
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    return bytes;
}

std::tm local_time(std::time_t when) {
    std::tm local{};
    // localtime_r fills the caller's tm instead of a shared static, so concurrent calls do not
    // clash; its result is unchecked, so a failure returns the zeroed tm.
    localtime_r(&when, &local);
    return local;
}

}  // namespace dorazo
