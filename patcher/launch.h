#pragma once
// The rules behind starting the game client, apart from the start itself, so
// that both the Windows and the POSIX flavour are tested on any machine.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform.h"
#include "app/process.h"  // windows_command_line

namespace dorazo {

// True when `directory` holds the game's executable (EXE_FILE) as a regular
// file; false also when the system cannot tell or the path is empty.
[[nodiscard]] bool holds_eqgame(const std::filesystem::path& directory);

// The launcher that runs the Windows client on Linux and macOS, looked up on
// the search path, unless the WINE variable names another (as Lutris and other
// launchers set it): a path, or a name to look up.
inline constexpr std::string_view WINE_LAUNCHER = "wine";

// The command that starts the client with the patchme argument, program
// first: "wine", the client path, "patchme" on POSIX; the client path and
// "patchme" on Windows.
[[nodiscard]] std::vector<std::string> launch_arguments(Platform platform, std::string_view client_path);

// The first entry of `search_path` (the PATH variable's value, entries
// separated by ':' on POSIX and ';' on Windows) that holds an executable
// regular file named `program`, joined to it. Empty entries are skipped: they
// would stand for the current directory, which is not a place to take a
// program from.
[[nodiscard]] std::optional<std::string> find_program_on_path(Platform platform, std::string_view program,
                                                              std::string_view search_path);

}  // namespace dorazo
