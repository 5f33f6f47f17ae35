// The start-up both front ends share.
#include "patcher/start_up.h"

#include <exception>

#include "app/constants.h"
#include "app/log.h"
#include "app/platform.h"

namespace dorazo {

// Any std::exception from finding the directory or from setting up logging is caught and its
// message kept in failure, so the caller chooses how to report it; config_dir stays empty when the
// first step threw.
StartedLogging start_logging(const std::string& level, LogToStandardOutput to_standard_output) {
    StartedLogging started;
    try {
        started.config_dir = to_fs_path(get_config_dir());  // fails without any home folder
        setup_logging(started.config_dir, std::string(LOG_FILE_NAME), level, to_standard_output);
    } catch (const std::exception& error) {
        started.failure = error.what();
    }
    return started;
}

std::filesystem::path instance_lock_path(const std::filesystem::path& config_dir) {
    return config_dir / LOCK_FILE_NAME;
}

SettingsMap load_start_up_settings(const std::filesystem::path& config_dir) {
    const Platform platform = host_platform();
    // Windows takes WINDOWS_EQ_PATH and every other platform LINUX_EQ_PATH, then the choice is
    // normalized for the host.
    const std::string default_eq_path =
        normalize_path(platform, platform == Platform::Windows ? WINDOWS_EQ_PATH : LINUX_EQ_PATH);
    logger().debug("Default EverQuest path set to: {}", default_eq_path);
    SettingsMap settings = load_settings(config_dir, default_eq_path);
    // error_handler_t::replace makes dump substitute invalid UTF-8 in a setting instead of
    // throwing from a debug line.
    logger().debug("Loaded settings: {}", settings.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return settings;
}

Patcher make_patcher(const std::filesystem::path& game_dir, Settings& settings, const std::string& file_list_url,
                     const std::filesystem::path& config_dir) {
    logger().debug("CSV file path set to: {}", file_list_url);
    return Patcher(game_dir, settings, file_list_url, config_dir);
}

std::filesystem::path saved_game_dir(const Settings& settings) {
    // The settings file keeps it as text.
    const SettingsMap saved = settings.get(std::string(LAST_DIRECTORY_KEY));
    // A missing or non-string value gives an empty path instead of letting get<std::string> throw.
    return saved.is_string() ? to_fs_path(saved.get<std::string>()) : std::filesystem::path();
}

}  // namespace dorazo
