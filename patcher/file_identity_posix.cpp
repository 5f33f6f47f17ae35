/*
 * Reads a regular file's identity with stat, links followed, and reads the real-time clock on the
 * same nanosecond scale.
 */
#include "patcher/file_identity.h"

#include <sys/stat.h>
#include <time.h>

namespace dorazo {

namespace {

// Seconds times a billion plus nanoseconds; 64 bits hold about 292 years either side of the epoch.
std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(time.tv_nsec);
}

}  // namespace

std::optional<FileIdentity> read_file_identity(const std::filesystem::path& path) {
    struct stat info {};
    // A failed stat or a non-regular file, such as a directory, gives nullopt.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::nullopt;
    }
#ifdef __APPLE__
    const timespec& modified = info.st_mtimespec;
    const timespec& changed = info.st_ctimespec;
#else
    const timespec& modified = info.st_mtim;
    const timespec& changed = info.st_ctim;
#endif
    return FileIdentity{static_cast<std::uint64_t>(info.st_size), nanoseconds(modified),
                        static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino), 0,
                        nanoseconds(changed)};
}

std::int64_t file_clock_now_ns() {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return nanoseconds(now);
}

}  // namespace dorazo
