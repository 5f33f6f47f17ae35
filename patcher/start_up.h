#pragma once
// The start-up the window and dorazo-patch share, in this order: logging in
// the configuration directory, the single-instance lock, the settings map,
// the Patcher. A step that fails says why; each front end tells the player
// its own way (an error box, an exit status). The first thread only.
//
// start_logging is where the configuration directory is found, once per
// process; the later steps and everything below them are handed it.

#include <filesystem>
#include <optional>
#include <string>

#include "app/instance_lock.h"
#include "app/settings.h"
#include "client/logging.h"
#include "patcher/patcher.h"

namespace dorazo {

// The configuration directory as the environment gives it, and whether
// logging could be set up in it.
struct StartedLogging {
    // Empty when even the directory could not be found (no home folder).
    std::filesystem::path config_dir;
    // Why logging could not be set up; nullopt when it is.
    std::optional<std::string> failure;
};

// Finds the configuration directory and sets up logging in it at `level`.
[[nodiscard]] StartedLogging start_logging(const std::string& level, LogToStandardOutput to_standard_output);

// The single-instance lock's file in the configuration directory: while one
// copy holds it, the window and dorazo-patch never patch at once.
[[nodiscard]] std::filesystem::path instance_lock_path(const std::filesystem::path& config_dir);

// The settings map; a first start's has the platform's default game directory.
[[nodiscard]] SettingsMap load_start_up_settings(const std::filesystem::path& config_dir);

// The Patcher of a front end: on `game_dir`, fetching the file list from
// `file_list_url` (the endpoints' file-list address), keeping its state in
// `config_dir`.
[[nodiscard]] Patcher make_patcher(const std::filesystem::path& game_dir, Settings& settings,
                                   const std::string& file_list_url, const std::filesystem::path& config_dir);

// The game directory the last run saved; empty when none was.
[[nodiscard]] std::filesystem::path saved_game_dir(const Settings& settings);

}  // namespace dorazo
