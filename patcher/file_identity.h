#pragma once
// What tells one version of a file from another without reading it: the
// digest cache takes a cached digest only while all of this is unchanged.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace dorazo {

struct FileIdentity {
    std::uint64_t size = 0;
    std::int64_t modified_ns = 0;  // modification time, nanoseconds since the epoch of the file system's clock
    std::uint64_t device = 0;      // POSIX: st_dev; Windows: the volume serial number
    std::uint64_t file_id = 0;     // POSIX: the inode; Windows: the file id's low 64 bits
    // Windows: the high 64 bits of a 128-bit file id (ReFS gives one); 0 elsewhere.
    std::uint64_t file_id_high = 0;
    // The change time, which no program can set back: a rewrite with the old
    // modification time restored still moves it. POSIX: st_ctime; Windows:
    // ChangeTime, 0 on a volume that keeps none (FAT).
    std::int64_t changed_ns = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// The identity of the regular file at `path` (links followed); nullopt for
// anything else or when it cannot be read. Any thread; never throws.
// Implemented per platform in file_identity_posix.cpp and file_identity_win32.cpp.
[[nodiscard]] std::optional<FileIdentity> read_file_identity(const std::filesystem::path& path);

// The clock the file system stamps times with, now, in the unit and from the
// epoch of FileIdentity's times. Any thread; never throws.
[[nodiscard]] std::int64_t file_clock_now_ns();

}  // namespace dorazo
