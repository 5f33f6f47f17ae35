// The window's desktop helpers: opening the log file and leaving at once.
#include "client/desktop.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "app/constants.h"
#include "app/files.h"
#include "app/log.h"
#include "app/platform.h"
#include "app/process.h"

namespace dorazo {

std::filesystem::path log_file_path(const std::filesystem::path& config_dir) { return config_dir / LOG_FILE_NAME; }

bool view_log(const std::filesystem::path& config_dir) {
    const std::filesystem::path log = log_file_path(config_dir);
    const std::string path = from_fs_path(log);  // as the desktop and the log show it
    if (!exists_quietly(log)) {
        logger().error("Log file does not exist: {}", path);
        return true;
    }
    const std::string failure = open_with_desktop(path);
    if (!failure.empty()) {
        logger().error("Failed to open log file: {}", failure);
        return false;
    }
    logger().info("Opened log file: {}", path);
    return true;
}

void exit_action(Patcher& /*patcher*/) {
    logger().info("Exiting the patcher application.");
    logger().flush();
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace dorazo
