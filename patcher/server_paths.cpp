#include "patcher/server_paths.h"

#include <algorithm>

#include "app/constants.h"
#include "app/http_client.h"

namespace dorazo {

namespace {

constexpr std::string_view TEMPORARY_SUFFIX = ".part";

}  // namespace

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
    return std::string(TEMP_FILE_PREFIX) + last_path_component(platform, relative_path) +
           std::string(TEMPORARY_SUFFIX) + std::to_string(slot);
}

std::string incoming_dir_for(Platform platform, std::string_view staging_dir) {
    return normalize_path(platform, join_path(platform, staging_dir, "../incoming"));
}

bool is_temporary_download_name(std::string_view file_name) {
    if (!file_name.starts_with(TEMP_FILE_PREFIX)) {
        return false;
    }
    std::size_t digits = 0;
    while (digits < file_name.size() && file_name[file_name.size() - 1 - digits] >= '0' &&
           file_name[file_name.size() - 1 - digits] <= '9') {
        ++digits;
    }
    if (digits == 0) {
        return false;
    }
    const std::string_view rest = file_name.substr(0, file_name.size() - digits);
    return rest.size() > TEMP_FILE_PREFIX.size() + TEMPORARY_SUFFIX.size() && rest.ends_with(TEMPORARY_SUFFIX);
}

}  // namespace dorazo
