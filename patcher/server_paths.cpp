/*
 * Turns a server-listed relative path into its download address, its last component and the name
 * of its partial download, each depending only on the platform, and puts in-flight downloads in an
 * "incoming" folder beside the staging one.
 */
#include "patcher/server_paths.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/constants.h"
#include "app/files.h"
#include "app/http_client.h"
#include "app/sha256.h"

namespace dorazo {

std::string download_address(Platform platform, std::string_view base_url, std::string_view relative_path) {
    std::string path(relative_path);
    if (platform == Platform::Windows) {
        // Replaced before encoding, so a Windows backslash reaches the server as a folder
        // separator instead of being percent-encoded.
        std::replace(path.begin(), path.end(), '\\', '/');
    }
    return std::string(base_url) + percent_encode_path(path);
}

std::string last_path_component(Platform platform, std::string_view relative_path) {
    const std::string normalized = normalize_path(platform, relative_path);
    std::size_t start = normalized.size();
    // Walks back to just after the last separator; with none, start reaches 0 and the whole path
    // is returned.
    while (start > 0 && !is_separator(platform, normalized[start - 1])) {
        --start;
    }
    return normalized.substr(start);
}

std::string partial_download_name(Platform platform, std::string_view relative_path, std::string_view md5,
                                  const std::optional<std::string>& sha256, std::optional<unsigned> slot) {
    // An absent SHA-256 hashes as an empty third line, so the key still changes with the path or
    // MD5.
    const std::string key =
        sha256_hex(fmt::format("{}\n{}\n{}", normalize_path(platform, relative_path), md5, sha256.value_or("")));
    return fmt::format("{}{}.{}{}.part", TEMP_FILE_PREFIX, last_path_component(platform, relative_path),
                       key.substr(0, 16), slot ? fmt::format("-{}", *slot) : std::string());
}

std::filesystem::path incoming_dir_for(const std::filesystem::path& staging_dir) {
    // The "../incoming" step makes the folder a sibling of the staging folder, not a child.
    return normal_folder(staging_dir / ".." / "incoming");
}

}  // namespace dorazo
