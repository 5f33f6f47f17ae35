#pragma once
// The command-line conventions dorazo-patch and dorazo-publish share: the
// version flag, --help, and status 2 with a hint for a malformed line.

#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "app/constants.h"

namespace dorazo::cli {

inline constexpr int BAD_COMMAND_LINE = 2;

// Gives `app` the version flag ("TOOL 1.0.7") before its options are added.
inline void add_version_flag(CLI::App& app, std::string_view tool) {
    app.set_version_flag("--version", fmt::format("{} {}", tool, CURRENT_VERSION), "Print the version and exit");
}

// Parses the command line; `check` runs after a successful parse and may
// throw CLI::ParseError for rules CLI11 cannot state. Returns the exit status
// when the tool is done (0 after --version or --help, BAD_COMMAND_LINE after
// a malformed line, which is reported on standard error); nullopt to go on.
[[nodiscard]] inline std::optional<int> parse_command_line(CLI::App& app, int argc, char** argv, std::string_view tool,
                                                           const std::function<void()>& check = {}) {
    try {
        app.parse(argc, argv);
        if (check) {
            check();
        }
    } catch (const CLI::CallForVersion&) {
        std::cout << fmt::format("{} {}", tool, CURRENT_VERSION) << std::endl;
        return 0;
    } catch (const CLI::Success&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::ParseError& error) {
        std::cerr << tool << ": " << error.what() << "\nRun with --help for the options." << std::endl;
        return BAD_COMMAND_LINE;
    }
    return std::nullopt;
}

}  // namespace dorazo::cli
