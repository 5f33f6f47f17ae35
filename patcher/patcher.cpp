#include "patcher/patcher.h"

#include <filesystem>
#include <system_error>

#include "app/constants.h"
#include "app/log.h"

namespace dorazo {

Patcher::Patcher(const std::string& everquest_dir, Settings& settings_map, std::string csv_address,
                 std::filesystem::path config_directory)
    : settings(settings_map),
      csv_filepath(std::move(csv_address)),
      config_dir(std::move(config_directory)),
      everquest_dir_(normalize_path(host_platform(), everquest_dir)) {
    // The file list's address stands for the update address too: the message
    // has always named both.
    logger().info("Patcher initialized with EverQuest dir: {}, update URL: {}, CSV filepath: {}", everquest_dir_,
                  csv_filepath, csv_filepath);
    if (!list_public_key) {
        logger().info("This build carries no list public key: file lists are not verified.");
    }
}

std::string Patcher::everquest_dir() const {
    std::lock_guard guard(settings.mutex());
    return everquest_dir_;
}

void Patcher::set_everquest_dir(const std::string& directory) {
    std::string normalized = normalize_path(host_platform(), directory);
    std::lock_guard guard(settings.mutex());
    everquest_dir_ = std::move(normalized);
}

std::string absolute_directory(const std::string& directory) {
    const Platform platform = host_platform();
    if (directory.empty() || is_absolute_path(platform, directory)) {
        return directory;
    }
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(to_fs_path(directory), error);
    return error ? directory : normalize_path(platform, from_fs_path(absolute));
}

std::string Patcher::game_dir() const {
    if (run_dir_) {
        return *run_dir_;
    }
    return absolute_directory(everquest_dir());
}

std::string Patcher::staging_dir() const {
    return from_fs_path(config_dir / "staging");
}

std::string Patcher::local_file_list_path() const {
    return from_fs_path(config_dir / CSV_FILENAME);
}

std::string format_path_list(const std::vector<std::string>& paths) {
    std::string text = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        const std::string& path = paths[i];
        const bool has_single = path.find('\'') != std::string::npos;
        const bool has_double = path.find('"') != std::string::npos;
        const char quote = (has_single && !has_double) ? '"' : '\'';
        text += quote;
        for (const char c : path) {
            if (c == '\\') {
                text += "\\\\";
            } else if (c == quote) {
                text += '\\';
                text += c;
            } else {
                text += c;
            }
        }
        text += quote;
    }
    text += "]";
    return text;
}

}  // namespace dorazo
