#include "patcher/digest_cache.h"

#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/files.h"
#include "app/log.h"
#include "app/platform.h"
#include "app/settings.h"

namespace dorazo {

namespace {

constexpr std::string_view CACHE_FILENAME = "digest_cache.json";
constexpr std::string_view FORMAT_NAME = "dorazo digest cache";
// Raised whenever the meaning of an entry changes: an older cache is then
// dropped and rebuilt rather than misread.
constexpr int FORMAT_VERSION = 1;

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

std::filesystem::path digest_cache_path() { return to_fs_path(get_config_dir()) / CACHE_FILENAME; }

std::string digest_cache_key(std::string_view relative_path) { return normalize_path(host_platform(), relative_path); }

DigestCache DigestCache::load(const std::filesystem::path& file) {
    const std::string shown = from_fs_path(file);
    std::error_code exists_error;
    if (!std::filesystem::exists(file, exists_error)) {
        logger().info("No digest cache at {}: every compared file is read.", shown);
        return {};
    }
    try {
        const auto document = nlohmann::json::parse(read_file_bytes(file));
        if (!document.is_object() || document.value("format", "") != FORMAT_NAME) {
            throw std::runtime_error("not a digest cache");
        }
        if (const int version = document.at("version").get<int>(); version != FORMAT_VERSION) {
            throw std::runtime_error(fmt::format("format version {}, this patcher reads {}", version, FORMAT_VERSION));
        }
        // Entries: [key, size, modified ns, device, file id, changed ns, digest].
        DigestCache cache;
        for (const auto& row : document.at("entries")) {
            if (!row.is_array() || row.size() != 7) {
                throw std::runtime_error("an entry is malformed");
            }
            Entry entry{{row[1].get<std::uint64_t>(), row[2].get<std::int64_t>(), row[3].get<std::uint64_t>(),
                         row[4].get<std::uint64_t>(), row[5].get<std::int64_t>()},
                        row[6].get<std::string>()};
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

std::optional<std::string> DigestCache::find(const std::string& key, const FileIdentity& identity) const {
    const auto found = entries_.find(key);
    if (found == entries_.end() || found->second.identity != identity) {
        return std::nullopt;
    }
    return found->second.digest;
}

void DigestCache::remember(const std::string& key, const FileIdentity& identity, std::string digest) {
    const auto found = entries_.find(key);
    if (found != entries_.end() && found->second.identity == identity && found->second.digest == digest) {
        return;
    }
    entries_.insert_or_assign(key, Entry{identity, std::move(digest)});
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
            entries.push_back({key, id.size, id.modified_ns, id.device, id.file_id, id.changed_ns, entry.digest});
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

// The Patcher's side of the cache: what the installation adds to it.
#include "patcher/patcher.h"

namespace dorazo {

void Patcher::expect_installation_of(const FileStatus& status) {
    std::lock_guard guard(digest_mutex_);
    awaiting_installation_.clear();
    for (const auto* list : {&status.missing, &status.changed}) {
        for (const FileEntry& entry : *list) {
            const auto [place, added] =
                awaiting_installation_.try_emplace(digest_cache_key(entry.path), entry.expected_hash);
            // Two rows for one file with different digests: whichever download
            // ended up installed, its digest is not known here.
            if (!added && place->second != entry.expected_hash) {
                place->second.reset();
            }
        }
    }
}

void Patcher::remember_installed_file(const std::filesystem::path& relative_path) {
    try {
        const std::string key = digest_cache_key(from_fs_path(relative_path));
        const std::filesystem::path installed = to_fs_path(game_dir()) / relative_path;
        std::lock_guard guard(digest_mutex_);
        const auto expected = awaiting_installation_.find(key);
        if (!digest_cache_ || expected == awaiting_installation_.end() || !expected->second) {
            return;
        }
        if (const std::optional<FileIdentity> identity = read_file_identity(installed)) {
            digest_cache_->remember(key, *identity, *expected->second);
        }
    } catch (const std::exception& error) {
        logger().debug("Not remembering the digest of {}: {}", from_fs_path(relative_path), error.what());
    }
}

void Patcher::save_digest_cache() {
    std::lock_guard guard(digest_mutex_);
    if (digest_cache_ && digest_cache_->unsaved()) {
        (void)digest_cache_->save(digest_cache_path());
    }
}

}  // namespace dorazo
