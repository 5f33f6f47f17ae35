#include "patcher/digest_cache.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/files.h"
#include "app/log.h"
#include "app/native_file.h"
#include "app/platform.h"
#include "app/settings.h"

namespace dorazo {

namespace {

constexpr std::string_view CACHE_FILENAME = "digest_cache.json";
constexpr std::string_view FORMAT_NAME = "dorazo digest cache";
// Raised whenever the meaning of an entry changes: an older cache is then
// dropped and rebuilt rather than misread.
constexpr int FORMAT_VERSION = 2;
// The cache of a client of a hundred thousand files stays far below this; a
// file larger or deeper than the format is not a cache.
constexpr std::uint64_t MAX_CACHE_FILE_SIZE = std::uint64_t{32} * 1024 * 1024;
constexpr int MAX_CACHE_DEPTH = 8;

bool is_digest(const std::string& text) {
    if (text.size() != 32) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::filesystem::path digest_cache_path(const std::filesystem::path& config_dir) {
    return config_dir / CACHE_FILENAME;
}

std::string digest_cache_key(std::string_view relative_path) { return normalize_path(host_platform(), relative_path); }

DigestCache DigestCache::load(const std::filesystem::path& file) {
    const std::string shown = from_fs_path(file);
    if (!exists_quietly(file)) {
        logger().info("No digest cache at {}: every compared file is read.", shown);
        return {};
    }
    try {
        // The file is outside input like settings.json: whatever sits in its
        // place is read without waiting, and only when small and shallow.
        const auto document = nlohmann::json::parse(
            read_regular_file(file, MAX_CACHE_FILE_SIZE), [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
                if (depth > MAX_CACHE_DEPTH) {
                    throw std::runtime_error(fmt::format("nested more than {} levels deep", MAX_CACHE_DEPTH));
                }
                return true;
            });
        if (!document.is_object() || document.value("format", "") != FORMAT_NAME) {
            throw std::runtime_error("not a digest cache");
        }
        if (const int version = document.at("version").get<int>(); version != FORMAT_VERSION) {
            throw std::runtime_error(fmt::format("format version {}, this patcher reads {}", version, FORMAT_VERSION));
        }
        // Entries: [key, size, modified ns, device, file id, file id high,
        // changed ns, hashed ns, digest].
        DigestCache cache;
        for (const auto& row : document.at("entries")) {
            if (!row.is_array() || row.size() != 9) {
                throw std::runtime_error("an entry is malformed");
            }
            Entry entry{{row[1].get<std::uint64_t>(), row[2].get<std::int64_t>(), row[3].get<std::uint64_t>(),
                         row[4].get<std::uint64_t>(), row[5].get<std::uint64_t>(), row[6].get<std::int64_t>()},
                        row[7].get<std::int64_t>(),
                        row[8].get<std::string>()};
            if (!is_digest(entry.digest)) {
                throw std::runtime_error("an entry's digest is malformed");
            }
            cache.entries_.insert_or_assign(row[0].get<std::string>(), std::move(entry));
        }
        cache.unsaved_ = false;
        return cache;
    } catch (const std::exception& error) {
        logger().info("Ignoring the digest cache {} ({}): every compared file is read.", shown, error.what());
        return {};
    }
}

std::optional<std::string> DigestCache::find(const std::string& key, const FileIdentity& identity,
                                             const CacheTrust& trust) const {
    const auto found = entries_.find(key);
    if (found == entries_.end() || found->second.identity != identity) {
        return std::nullopt;
    }
    const Entry& entry = found->second;
    if (entry.hashed_ns < trust.hashed_since_ns) {
        return std::nullopt;
    }
    // Racy: the file's times lie too close to the hashing for a later write to
    // be sure to move them. The difference is taken unsigned: the times come
    // from a file, and must not overflow whatever they hold.
    const std::int64_t newest = std::max(entry.identity.modified_ns, entry.identity.changed_ns);
    if (newest >= entry.hashed_ns || static_cast<std::uint64_t>(entry.hashed_ns) - static_cast<std::uint64_t>(newest) <=
                                         static_cast<std::uint64_t>(trust.timestamp_step_ns)) {
        return std::nullopt;
    }
    return entry.digest;
}

void DigestCache::remember(const std::string& key, const FileIdentity& identity, std::int64_t hashed_ns,
                           std::string digest) {
    const auto found = entries_.find(key);
    if (found != entries_.end() && found->second.identity == identity && found->second.hashed_ns == hashed_ns &&
        found->second.digest == digest) {
        return;
    }
    entries_.insert_or_assign(key, Entry{identity, hashed_ns, std::move(digest)});
    unsaved_ = true;
}

void DigestCache::keep_only(const std::set<std::string>& keys) {
    if (std::erase_if(entries_, [&](const auto& item) { return !keys.contains(item.first); }) > 0) {
        unsaved_ = true;
    }
}

bool DigestCache::save(const std::filesystem::path& file) {
    try {
        auto entries = nlohmann::json::array();
        for (const auto& [key, entry] : entries_) {
            const FileIdentity& id = entry.identity;
            entries.push_back({key, id.size, id.modified_ns, id.device, id.file_id, id.file_id_high, id.changed_ns,
                               entry.hashed_ns, entry.digest});
        }
        nlohmann::ordered_json document;
        document["format"] = FORMAT_NAME;
        document["version"] = FORMAT_VERSION;
        document["entries"] = std::move(entries);
        // The keys are UTF-8 paths from the list; a replacement keeps a stray
        // byte from making the cache unwritable.
        write_file_atomically(file, document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        unsaved_ = false;
        return true;
    } catch (const std::exception& error) {
        logger().warn("Failed to save the digest cache {}: {}", from_fs_path(file), error.what());
        return false;
    }
}

}  // namespace dorazo
