/*
 * Builds the Patcher, guards the game directory behind the settings lock and derives the staging
 * and file list paths from the configuration directory. format_path_list renders paths in the
 * quoted style the messages use.
 */
#include "patcher/patcher.h"

#include <filesystem>
#include <system_error>

#include "app/constants.h"
#include "app/log.h"

namespace dorazo {

Patcher::Patcher(const std::filesystem::path& everquest_dir, Settings& settings_map, std::string csv_address,
                 std::filesystem::path config_directory)
    : settings(settings_map),
      csv_filepath(std::move(csv_address)),
      config_dir(std::move(config_directory)),
      everquest_dir_(normal_folder(everquest_dir)) {
    // The file list's address stands for the update address too: the message
    // has always named both.
    logger().info("Patcher initialized with EverQuest dir: {}, update URL: {}, CSV filepath: {}",
                  from_fs_path(everquest_dir_), csv_filepath, csv_filepath);
    if (!list_public_key) {
        logger().info("This build carries no list public key: file lists are not verified.");
    }
}

std::filesystem::path Patcher::everquest_dir() const {
    // everquest_dir_ shares the settings mutex with the settings map, so the UI thread can set it
    // while a run reads it.
    std::lock_guard guard(settings.mutex());
    return everquest_dir_;
}

void Patcher::set_everquest_dir(const std::filesystem::path& directory) {
    // The path is normalised before the lock, which is held only for the assignment.
    std::filesystem::path normal = normal_folder(directory);
    std::lock_guard guard(settings.mutex());
    everquest_dir_ = std::move(normal);
}

std::filesystem::path Patcher::game_dir() const {
    // Within a run, the stages keep the folder the run took at its start, even if the UI sets
    // another meanwhile.
    if (run_game_dir_) {
        return *run_game_dir_;
    }
    // The stages compare and join real paths: a relative folder never reaches them.
    return absolute_folder(everquest_dir());
}

std::filesystem::path Patcher::staging_dir() const { return config_dir / "staging"; }

std::filesystem::path Patcher::local_file_list_path() const { return config_dir / CSV_FILENAME; }

std::string format_path_list(const std::vector<std::string>& paths) {
    std::string text = "[";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (i > 0) {
            text += ", ";
        }
        const std::string& path = paths[i];
        const bool has_single = path.find('\'') != std::string::npos;
        const bool has_double = path.find('"') != std::string::npos;
        // it's has a single quote and no double, so it gives "it's". A path holding both kinds,
        // such as a'b"c, keeps single quotes and escapes them: 'a\'b"c'. A backslash is always
        // doubled, so a\b gives 'a\\b'.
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
