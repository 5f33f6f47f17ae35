#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/constants.h"

namespace dorazo {

struct CommandLine {
    std::string logging_level{DEFAULT_LOG_LEVEL};
};

// The outcome of parsing: the options, or the exit status to end with (0
// after --help, non-zero after a malformed command line; usage already printed).
struct ParseResult {
    std::optional<CommandLine> options;
    int exit_status = 0;
};

// Parses the command line (no positional arguments, one option). Writes help
// to standard output and errors with usage to standard error; logs nothing.
[[nodiscard]] ParseResult parse_arguments(const std::vector<std::string>& arguments);
[[nodiscard]] ParseResult parse_arguments(int argc, const char* const* argv);

// The threshold a level name selects; nullopt for an unrecognised name
// (the threshold then stays WARNING).
[[nodiscard]] std::optional<int> resolve_log_level(const std::string& name);

// Where the records go besides the log file. The command-line patcher keeps
// standard output for its progress lines, so its records go to the file only.
enum class LogToStandardOutput { yes, no };

// Attaches standard output (unless told not to) and the log file in the
// configuration directory (created with its parents) to the process-wide
// logger. A second call only logs that logging is already set up.
void setup_logging(const std::string& log_filename = std::string(LOG_FILE_NAME),
                   const std::string& log_level = std::string(DEFAULT_LOG_LEVEL),
                   LogToStandardOutput to_standard_output = LogToStandardOutput::yes);

}  // namespace dorazo
