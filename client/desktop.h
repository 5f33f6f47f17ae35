#pragma once

#include <filesystem>
#include <string>

#include "app/process.h"  // start_detached, run_and_wait

namespace dorazo {

class Patcher;

// The log file's path: patcher.log in the configuration directory `config_dir`.
[[nodiscard]] std::filesystem::path log_file_path(const std::filesystem::path& config_dir);

// Opens patcher.log of the configuration directory `config_dir` with the
// desktop's default application (xdg-open / open / the shell's open) and
// returns without waiting for it. False when no opener could be started
// (logged), so the caller can show the player where the log is; a missing log
// is logged and gives true.
[[nodiscard]] bool view_log(const std::filesystem::path& config_dir);

// Logs "Exiting the patcher application." and ends the process at once with
// status 0: no save, no waiting for threads.
[[noreturn]] void exit_action(Patcher& patcher);

}  // namespace dorazo
