#pragma once
// Starting other programs: the game through its launcher, the desktop's
// opener, a program the window waits for. process_posix.cpp and
// process_win32.cpp implement the starts; windows_command_line is a pure
// rule, tested on any machine. Any thread.

#include <optional>
#include <string>
#include <vector>

namespace dorazo {

// A Windows command line that the C runtime (CommandLineToArgvW) splits back
// into `arguments`. The program path always stands in double quotes (a
// Windows path cannot hold one), so "C:\Program Files\..." is never split at
// its blank; every further argument is quoted only when it is empty or holds
// a blank or a tab, with backslashes and quotes escaped by the runtime's rules.
[[nodiscard]] std::string windows_command_line(const std::vector<std::string>& arguments);

// True for a regular file the current user may run (on Windows: any regular file).
[[nodiscard]] bool is_executable_file(const std::string& path);

// Starts `program` with `arguments` (the first is the name the program sees)
// in `directory`, detached: the patcher never waits for it, watches it or
// keeps a handle to it, and the program inherits none of the patcher's open
// files. Returns the system's error text when it cannot be started.
[[nodiscard]] std::optional<std::string> start_detached_in(const std::string& program,
                                                           const std::vector<std::string>& arguments,
                                                           const std::string& directory);

// Starts `program` with one argument and returns at once, without waiting for
// it. Returns an error description when it cannot be started, "" on success.
[[nodiscard]] std::string start_detached(const std::string& program, const std::string& argument);

// Runs `program` with one argument and waits for it, ignoring its exit status.
// Returns an error description when it cannot be started, "" on success.
[[nodiscard]] std::string run_and_wait(const std::string& program, const std::string& argument);

// Opens `path` with the desktop's default application (the shell's open on
// Windows, open on macOS, xdg-open elsewhere) without waiting for it. Returns
// an error description when that cannot be started, "" on success.
[[nodiscard]] std::string open_with_desktop(const std::string& path);

}  // namespace dorazo
