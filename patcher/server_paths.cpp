#include "patcher/server_paths.h"

#include <algorithm>

#include "app/files.h"
#include "app/http_client.h"

namespace dorazo {

std::string download_address(Platform platform, std::string_view base_url, std::string_view relative_path) {
    std::string path(relative_path);
    if (platform == Platform::Windows) {
        std::replace(path.begin(), path.end(), '\\', '/');
    }
    return std::string(base_url) + percent_encode_path(path);
}

std::string last_path_component(Platform platform, std::string_view relative_path) {
    const std::string normalized = normalize_path(platform, relative_path);
    std::size_t start = normalized.size();
    while (start > 0 && !is_separator(platform, normalized[start - 1])) {
        --start;
    }
    return normalized.substr(start);
}

std::string temporary_download_name(Platform platform, std::string_view relative_path, unsigned slot) {
    return temporary_download_name(last_path_component(platform, relative_path), slot);
}

std::filesystem::path incoming_dir_for(const std::filesystem::path& staging_dir) {
    return normal_folder(staging_dir / ".." / "incoming");
}

}  // namespace dorazo
