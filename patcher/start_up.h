#pragma once
// The start-up the window and dorazo-patch share, in this order: logging in
// the configuration directory, the single-instance lock, the settings map,
// the Patcher. A step that fails says why; each front end tells the player
// its own way (an error box, an exit status). The first thread only.

#include <filesystem>
#include <optional>
#include <string>

#include "app/instance_lock.h"
#include "app/settings.h"
#include "client/logging.h"
#include "patcher/patcher.h"

namespace dorazo {

// Why logging could not be set up.
struct LoggingFailure {
    // The configuration directory it was to be set up in; empty when even
    // that could not be found (no home folder).
    std::string config_dir;
    std::string error;
};

// Finds the configuration directory and sets up logging in it at `level`;
// nullopt when done.
[[nodiscard]] std::optional<LoggingFailure> start_logging(const std::string& level,
                                                          LogToStandardOutput to_standard_output);

// The single-instance lock's file in the configuration directory: while one
// copy holds it, the window and dorazo-patch never patch at once.
[[nodiscard]] std::filesystem::path instance_lock_path();

// The settings map; a first start's has the platform's default game directory.
[[nodiscard]] SettingsMap load_start_up_settings();

// The Patcher of a front end: on `game_directory`, fetching the file list
// from `file_list_url` (the endpoints' file-list address).
[[nodiscard]] Patcher make_patcher(const std::string& game_directory, Settings& settings,
                                   const std::string& file_list_url);

// The game directory the last run saved; empty when none was.
[[nodiscard]] std::string saved_game_directory(const Settings& settings);

}  // namespace dorazo
