#pragma once
// The one process-wide logger. It starts with no outputs and the threshold
// WARNING; setup_logging (client/logging.h) attaches standard output and
// patcher.log. Safe to use from every thread.
//
//   logger().info("Checking file: {}", path);

#include <spdlog/logger.h>

namespace dorazo {

[[nodiscard]] spdlog::logger& logger();

// The record format "{time} - {level} - {message}" with the time as
// YYYY-MM-DD HH:MM:SS,mmm and DEBUG/INFO/WARNING/ERROR/CRITICAL level names.
[[nodiscard]] std::unique_ptr<spdlog::formatter> make_record_formatter();

}  // namespace dorazo
