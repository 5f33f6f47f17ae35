#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/constants.h"

namespace dorazo {

// patcher.log is set aside as patcher.1.log once it reaches this size, the
// older ones moving up to patcher.3.log; the oldest goes.
inline constexpr std::size_t LOG_FILE_ROTATE_BYTES = std::size_t{5} * 1024 * 1024;
inline constexpr std::size_t LOG_FILES_KEPT = 3;

struct CommandLine {
    std::string logging_level{DEFAULT_LOG_LEVEL};
};

// The outcome of parsing: the options, or the exit status to end with (0
// after --help or --version, 2 after a malformed command line; the text
// already printed).
struct ParseResult {
    std::optional<CommandLine> options;
    int exit_status = 0;
};

// The status of a malformed command line.
inline constexpr int BAD_COMMAND_LINE_STATUS = 2;

// Why `name` is no level name of the --logging-level table; nullopt when it is one.
[[nodiscard]] std::optional<std::string> log_level_refusal(const std::string& name);

// Parses the command line (no positional arguments; --logging-level with a
// level name of the table, --version, --help). Writes help and the version
// to standard output, and an error with one line of usage to standard error
// (status BAD_COMMAND_LINE_STATUS); logs nothing.
[[nodiscard]] ParseResult parse_arguments(const std::vector<std::string>& arguments);
[[nodiscard]] ParseResult parse_arguments(int argc, const char* const* argv);

// The threshold a level name selects; nullopt for an unrecognised name
// (the threshold then stays WARNING).
[[nodiscard]] std::optional<int> resolve_log_level(const std::string& name);

// Where the records go besides the log file. The command-line patcher keeps
// standard output for its progress lines, so its records go to the file only.
enum class LogToStandardOutput { yes, no };

// Attaches standard output (unless told not to) and the log file in the
// configuration directory `config_dir` (created with its parents) to the
// process-wide logger. A second call only logs that logging is already set up.
void setup_logging(const std::filesystem::path& config_dir,
                   const std::string& log_filename = std::string(LOG_FILE_NAME),
                   const std::string& log_level = std::string(DEFAULT_LOG_LEVEL),
                   LogToStandardOutput to_standard_output = LogToStandardOutput::yes);

}  // namespace dorazo
