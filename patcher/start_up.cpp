// The start-up both front ends share.
#include "patcher/start_up.h"

#include <exception>

#include "app/constants.h"
#include "app/log.h"
#include "app/platform.h"

namespace dorazo {

std::optional<LoggingFailure> start_logging(const std::string& level, LogToStandardOutput to_standard_output) {
    LoggingFailure failure;
    try {
        failure.config_dir = get_config_dir();  // fails without any home folder
        setup_logging(std::string(LOG_FILE_NAME), level, to_standard_output);
        return std::nullopt;
    } catch (const std::exception& error) {
        failure.error = error.what();
        return failure;
    }
}

std::filesystem::path instance_lock_path() {
    return to_fs_path(join_path(host_platform(), get_config_dir(), LOCK_FILE_NAME));
}

SettingsMap load_start_up_settings() {
    const Platform platform = host_platform();
    const std::string default_eq_path =
        normalize_path(platform, platform == Platform::Windows ? WINDOWS_EQ_PATH : LINUX_EQ_PATH);
    logger().debug("Default EverQuest path set to: {}", default_eq_path);
    SettingsMap settings = load_settings(default_eq_path);
    logger().debug("Loaded settings: {}", settings.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return settings;
}

Patcher make_patcher(const std::string& game_directory, Settings& settings, const std::string& file_list_url) {
    logger().debug("CSV file path set to: {}", file_list_url);
    // The one address is both the logged update address and the file list's.
    return Patcher(game_directory, settings, file_list_url, file_list_url);
}

std::string saved_game_directory(const Settings& settings) {
    const SettingsMap saved = settings.get(std::string(LAST_DIRECTORY_KEY));
    return saved.is_string() ? saved.get<std::string>() : std::string();
}

}  // namespace dorazo
