/*
 * Writes and reads the JSON record kept beside a partial download, and sweeps the folder of
 * in-flight downloads. partial_record_text writes what parse_partial_record reads back, both under
 * one format name and version. write_partial_record and read_partial_record place that text beside
 * the partial. prune_partial_downloads uses the reader to decide which partial and record pairs
 * survive.
 */
#include "patcher/partial_download.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/files.h"
#include "app/log.h"
#include "app/native_file.h"
#include "app/platform.h"
#include "patcher/download.h"
#include "patcher/server_paths.h"

namespace dorazo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view RECORD_END = ".json";
constexpr std::string_view FORMAT_NAME = "dorazo-partial-download";
constexpr int FORMAT_VERSION = 1;
// A record holds a path, an address and a few digests: anything larger is not one.
constexpr std::uint64_t MAX_RECORD_SIZE = 64 * 1024;

}  // namespace

fs::path partial_record_path(const fs::path& partial) {
    fs::path record = partial;
    // Appended to the whole name rather than replacing its extension: "x.zip" gives "x.zip.json".
    record += RECORD_END;
    return record;
}

bool record_matches(const PartialRecord& record, const FileEntry& entry) {
    // Both sides' sha256 and size are optional, so a record without a size matches only an entry
    // without one.
    return record.path == entry.path && record.md5 == entry.expected_hash && record.sha256 == entry.expected_sha256 &&
           record.size == entry.expected_size;
}

std::string partial_record_text(const PartialRecord& record) {
    // ordered_json keeps insertion order, so the file begins with its format and version.
    nlohmann::ordered_json json = {{"format", FORMAT_NAME},
                                   {"version", FORMAT_VERSION},
                                   {"path", record.path},
                                   {"address", record.address},
                                   {"md5", record.md5}};
    if (record.sha256) {
        json["sha256"] = *record.sha256;
    }
    if (record.size) {
        json["size"] = *record.size;
    }
    json["etag"] = record.etag;
    json["if_range"] = record.if_range;
    // Indent 4, no ASCII escaping; invalid UTF-8 in a path is replaced rather than making dump
    // throw.
    return json.dump(4, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<PartialRecord> parse_partial_record(std::string_view text) {
    try {
        const nlohmann::json json = nlohmann::json::parse(text);
        // A missing key takes the default and fails the check; a key of the wrong type throws into
        // the catch below.
        if (!json.is_object() || json.value("format", "") != FORMAT_NAME ||
            json.value("version", 0) != FORMAT_VERSION) {
            return std::nullopt;
        }
        PartialRecord record;
        // at() throws on a missing key and get() on a wrong type; either makes the whole record
        // nullopt.
        record.path = json.at("path").get<std::string>();
        record.address = json.at("address").get<std::string>();
        record.md5 = json.at("md5").get<std::string>();
        if (json.contains("sha256")) {
            record.sha256 = json.at("sha256").get<std::string>();
        }
        if (json.contains("size")) {
            record.size = json.at("size").get<std::uint64_t>();
        }
        record.etag = json.at("etag").get<std::string>();
        record.if_range = json.at("if_range").get<std::string>();
        // etag and address may be empty, but a record without a path, digest or If-Range validator
        // cannot be resumed.
        if (record.path.empty() || record.md5.empty() || record.if_range.empty()) {
            return std::nullopt;
        }
        return record;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void write_partial_record(const fs::path& partial, const PartialRecord& record) {
    write_file_atomically(partial_record_path(partial), partial_record_text(record));
}

std::optional<PartialRecord> read_partial_record(const fs::path& partial) {
    try {
        // Any failure to read, such as a missing or oversized record, yields nullopt.
        return parse_partial_record(read_regular_file(partial_record_path(partial), MAX_RECORD_SIZE));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void remove_partial(const fs::path& partial) noexcept {
    // The record first: a partial without its record is never resumed.
    remove_quietly(partial_record_path(partial));
    remove_quietly(partial);
}

void prune_partial_downloads(const fs::path& incoming, const std::map<fs::path, std::string>& wanted) {
    std::error_code error;
    // A missing folder, or one that cannot be checked, leaves nothing to prune.
    if (!fs::is_directory(incoming, error)) {
        return;
    }
    std::vector<fs::path> names;
    // All names are gathered before anything is removed, and a failed listing removes nothing.
    for (fs::directory_iterator it(incoming, error), end; !error && it != end; it.increment(error)) {
        names.push_back(it->path());
    }
    if (error) {
        logger().error("Failed to look through {}: {}", from_fs_path(incoming), error.message());
        return;
    }
    const Platform platform = host_platform();
    std::vector<fs::path> kept;
    for (const fs::path& name : names) {
        // symlink_status does not follow links, so links and folders are never kept and are
        // removed below. A record file also passes, but its own record ("x.json.json") is normally
        // missing, so it survives only beside a kept partial.
        if (const fs::file_status status = fs::symlink_status(name, error); !fs::is_regular_file(status)) {
            continue;  // records are checked with their partials below
        }
        const std::optional<PartialRecord> record = read_partial_record(name);
        if (!record) {
            continue;
        }
        const auto listed = wanted.find(staged_relative_path(record->path));
        // A size that cannot be read leaves error set, and the partial is not kept.
        std::uint64_t size = fs::file_size(name, error);
        const bool keep =
            !error && listed != wanted.end() && listed->second == record->md5 &&
            name.filename() == to_fs_path(partial_download_name(platform, record->path, record->md5, record->sha256)) &&
            (!record->size || size <= *record->size);
        if (keep) {
            kept.push_back(name);
            kept.push_back(partial_record_path(name));
        }
    }
    for (const fs::path& name : names) {
        if (std::find(kept.begin(), kept.end(), name) != kept.end()) {
            continue;
        }
        logger().info("Removing {}, a download of an earlier run that cannot be resumed.", from_fs_path(name));
        std::error_code remove_error;
        // remove_all, because a stray name may be a folder; a failure is logged and the sweep goes
        // on.
        fs::remove_all(name, remove_error);
        if (remove_error) {
            logger().error("Failed to remove {}: {}", from_fs_path(name), remove_error.message());
        }
    }
}

}  // namespace dorazo
