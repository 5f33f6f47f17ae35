#pragma once
// The digests of files already hashed, kept between runs in the configuration
// directory with each file's identity, so that a comparison reads only the
// files that changed since. A cached digest stands in for reading the file,
// never for comparing it with the file list.

#include <cstdint>
#include <filesystem>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "patcher/file_identity.h"

namespace dorazo {

// The cache's file: "digest_cache.json" in the configuration directory.
[[nodiscard]] std::filesystem::path digest_cache_path(const std::filesystem::path& config_dir);

// The key of a relative path: normalised the way the file system reads it, so
// "a//b" and "a/./b" (and on Windows "a\b") share one entry.
[[nodiscard]] std::string digest_cache_key(std::string_view relative_path);

// Which remembered digests a comparison may take.
struct CacheTrust {
    // The coarsest step by which a file system moves a file's times. A write
    // after the hashing started may leave the times as they were when they lie
    // less than a step before it (a file rewritten in place within the same
    // tick keeps every field of its identity): such an entry is kept, but
    // never trusted, and the file is read again.
    std::int64_t timestamp_step_ns = 0;
    // Only entries hashed at or after this moment (file system clock) count:
    // a full check trusts nothing read before it started.
    std::int64_t hashed_since_ns = std::numeric_limits<std::int64_t>::min();
};

// Not thread-safe: lookups may run on many threads at once while nothing
// changes it; changes need one thread (or a lock held by the owner).
class DigestCache {
public:
    // The cache stored in `file`. A missing, unreadable, corrupt, oversized or
    // older-format file, or anything there that is not a regular file, gives
    // an empty cache and one INFO record; never throws, never waits.
    [[nodiscard]] static DigestCache load(const std::filesystem::path& file);

    // The digest remembered for `key` when the file's identity is exactly the
    // remembered one and `trust` takes the entry; nullopt otherwise.
    [[nodiscard]] std::optional<std::string> find(const std::string& key, const FileIdentity& identity,
                                                  const CacheTrust& trust) const;

    // Remembers (or replaces) the digest of the file `key` with that identity,
    // read by a hashing that started at `hashed_ns` (file system clock).
    void remember(const std::string& key, const FileIdentity& identity, std::int64_t hashed_ns, std::string digest);

    // Drops the entries whose key is not in `keys`: files no longer listed.
    void keep_only(const std::set<std::string>& keys);

    // Writes the cache beside `file` and renames it over, so a reader finds the
    // old cache or the new one, never half of one. A failure is logged as a
    // WARNING and returns false: the cache only saves time, never fails a run.
    bool save(const std::filesystem::path& file);

    // True when the cache differs from the file it was loaded from (or that
    // file was missing or unusable) and has not been saved since.
    [[nodiscard]] bool unsaved() const { return unsaved_; }

private:
    struct Entry {
        FileIdentity identity;
        std::int64_t hashed_ns = 0;
        std::string digest;
    };
    std::map<std::string, Entry> entries_;
    bool unsaved_ = true;
};

}  // namespace dorazo
