#pragma once
// The digests of files already hashed, kept between runs in the configuration
// directory with each file's identity, so that a comparison reads only the
// files that changed since. A cached digest stands in for reading the file,
// never for comparing it with the file list.

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "patcher/file_identity.h"

namespace dorazo {

// The cache's file: "digest_cache.json" in the configuration directory.
[[nodiscard]] std::filesystem::path digest_cache_path();

// The key of a relative path: normalised the way the file system reads it, so
// "a//b" and "a/./b" (and on Windows "a\b") share one entry.
[[nodiscard]] std::string digest_cache_key(std::string_view relative_path);

// Not thread-safe: lookups may run on many threads at once while nothing
// changes it; changes need one thread (or a lock held by the owner).
class DigestCache {
public:
    // The cache stored in `file`. A missing, unreadable, corrupt or
    // older-format file gives an empty cache and one INFO record; never throws.
    [[nodiscard]] static DigestCache load(const std::filesystem::path& file);

    // The digest remembered for `key` when the file's identity is exactly the
    // remembered one; nullopt otherwise.
    [[nodiscard]] std::optional<std::string> find(const std::string& key, const FileIdentity& identity) const;

    // Remembers (or replaces) the digest of the file `key` with that identity.
    void remember(const std::string& key, const FileIdentity& identity, std::string digest);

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
        std::string digest;
    };
    std::map<std::string, Entry> entries_;
    bool unsaved_ = true;
};

}  // namespace dorazo
