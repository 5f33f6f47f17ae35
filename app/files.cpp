#include "app/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

#include "app/log.h"
#include "app/platform.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace dorazo {

namespace fs = std::filesystem;

namespace {

std::atomic<unsigned long> temporary_counter{0};

// "<name>" + TEMPORARY_TAG + "<pid>-<n>" + TEMPORARY_END
constexpr std::string_view TEMPORARY_TAG = ".dorazo-";
constexpr std::string_view TEMPORARY_END = ".tmp";

unsigned long current_process_id() {
#ifdef _WIN32
    return GetCurrentProcessId();
#else
    return static_cast<unsigned long>(getpid());
#endif
}

bool all_digits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

[[noreturn]] [[maybe_unused]] void throw_errno(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

#ifdef _WIN32
[[noreturn]] void throw_last_error(const std::string& what) {
    throw std::system_error(static_cast<int>(GetLastError()), std::system_category(), what);
}
#endif

}  // namespace

std::string read_file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::system_error(errno ? errno : ENOENT, std::generic_category(),
                                fmt::format("cannot open {}", path.string()));
    }
    std::string bytes;
    const auto size = fs::file_size(path);
    bytes.resize(static_cast<std::size_t>(size));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad()) {
        throw std::system_error(EIO, std::generic_category(), fmt::format("cannot read {}", path.string()));
    }
    return bytes;
}

fs::path temporary_sibling(const fs::path& target) {
    fs::path name = target.filename();
    name += fmt::format("{}{}-{}{}", TEMPORARY_TAG, current_process_id(), temporary_counter.fetch_add(1),
                        TEMPORARY_END);
    return target.parent_path() / name;
}

std::optional<unsigned long> own_temporary_process(std::string_view file_name) {
    if (!file_name.ends_with(TEMPORARY_END)) {
        return std::nullopt;
    }
    file_name.remove_suffix(TEMPORARY_END.size());
    const std::size_t tag = file_name.rfind(TEMPORARY_TAG);
    // A temporary always carries the name of the file it stands for.
    if (tag == std::string_view::npos || tag == 0) {
        return std::nullopt;
    }
    const std::string_view numbers = file_name.substr(tag + TEMPORARY_TAG.size());
    const std::size_t dash = numbers.find('-');
    if (dash == std::string_view::npos || !all_digits(numbers.substr(0, dash)) ||
        !all_digits(numbers.substr(dash + 1)) || dash > 9) {
        return std::nullopt;
    }
    return std::stoul(std::string(numbers.substr(0, dash)));
}

std::vector<fs::path> sweep_own_temporaries(const fs::path& folder, bool recursive) {
    std::vector<fs::path> removed;
    const unsigned long this_process = current_process_id();
    const auto sweep_entry = [&](const fs::directory_entry& entry) {
        std::error_code error;
        // A link is removed as a link or not at all; a folder is never a temporary.
        if (fs::is_directory(entry.symlink_status(error))) {
            return;
        }
        const std::optional<unsigned long> owner = own_temporary_process(from_fs_path(entry.path().filename()));
        if (!owner || *owner == this_process) {
            return;
        }
        if (fs::remove(entry.path(), error)) {
            logger().info("Removed {}, a temporary file left by an earlier run.", from_fs_path(entry.path()));
            removed.push_back(entry.path());
        } else if (error) {
            logger().warn("Could not remove the leftover temporary file {}: {}", from_fs_path(entry.path()),
                             error.message());
        }
    };
    std::error_code error;
    if (recursive) {
        // Links to folders are not followed: the sweep stays inside `folder`.
        fs::recursive_directory_iterator items(folder, fs::directory_options::skip_permission_denied, error);
        for (const fs::recursive_directory_iterator end; !error && items != end; items.increment(error)) {
            sweep_entry(*items);
        }
    } else {
        fs::directory_iterator items(folder, fs::directory_options::skip_permission_denied, error);
        for (const fs::directory_iterator end; !error && items != end; items.increment(error)) {
            sweep_entry(*items);
        }
    }
    return removed;
}

void write_file_atomically(const fs::path& path, std::string_view bytes) {
    const fs::path temporary = temporary_sibling(path);
    try {
#ifdef _WIN32
        HANDLE file = CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                  nullptr);
        if (file == INVALID_HANDLE_VALUE) {
            throw_last_error(fmt::format("cannot open {}", temporary.string()));
        }
        std::size_t written = 0;
        bool ok = true;
        while (ok && written < bytes.size()) {
            const auto piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - written, 1UL << 30));
            DWORD done = 0;
            ok = WriteFile(file, bytes.data() + written, piece, &done, nullptr) != FALSE;
            written += done;
        }
        // On the disk before the rename, as fsync does elsewhere.
        ok = ok && FlushFileBuffers(file) != FALSE;
        const DWORD write_error = GetLastError();
        CloseHandle(file);
        if (!ok) {
            SetLastError(write_error);
            throw_last_error(fmt::format("cannot write {}", temporary.string()));
        }
        if (!MoveFileExW(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
            throw_last_error(fmt::format("cannot replace {}", path.string()));
        }
#else
        // A new file gets the usual mode (0666 less the umask); a replaced one keeps its own.
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            throw_errno(fmt::format("cannot open {}", temporary.string()));
        }
        if (struct stat existing {}; ::stat(path.c_str(), &existing) == 0) {
            if (::fchmod(fd, existing.st_mode & 07777) != 0) {
                const int error = errno;
                ::close(fd);
                errno = error;
                throw_errno(fmt::format("cannot set the mode of {}", temporary.string()));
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
                throw_errno(fmt::format("cannot write {}", temporary.string()));
            }
            written += static_cast<std::size_t>(n);
        }
        // Both always run: a failed fsync must not leave the descriptor open.
        // The first failure is the one reported.
        const int synced = ::fsync(fd);
        const int sync_error = errno;
        const int closed = ::close(fd);
        if (synced != 0 || closed != 0) {
            errno = synced != 0 ? sync_error : errno;
            throw_errno(fmt::format("cannot write {}", temporary.string()));
        }
        fs::rename(temporary, path);
#endif
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

void move_replacing(const fs::path& from, const fs::path& to) {
#ifdef _WIN32
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        return;
    }
    const DWORD error = GetLastError();
    if (error != ERROR_NOT_SAME_DEVICE) {
        throw std::system_error(static_cast<int>(error), std::system_category(),
                                fmt::format("cannot move {} to {}", from.string(), to.string()));
    }
#else
    std::error_code error;
    fs::rename(from, to, error);
    if (!error) {
        return;
    }
    if (error != std::errc::cross_device_link) {
        throw std::system_error(error, fmt::format("cannot move {} to {}", from.string(), to.string()));
    }
#endif
    // Another file system: copy beside the target, then rename over it.
    const fs::path temporary = temporary_sibling(to);
    try {
        fs::copy_file(from, temporary, fs::copy_options::overwrite_existing);
        fs::rename(temporary, to);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
    fs::remove(from);
}

}  // namespace dorazo
