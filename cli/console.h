#pragma once
// The console as the command-line tools meet it: the signals that cancel a
// run, and standard output's terminal. console_posix.cpp and
// console_win32.cpp implement it.

#include <atomic>
#include <cstddef>
#include <optional>

namespace dorazo::cli {

// Installs the handlers of the signals that cancel a run: SIGINT, SIGTERM and
// SIGHUP on POSIX (Ctrl+C, a kill, a closed terminal), Ctrl+C and Ctrl+Break
// on a Windows console (as SIGINT). The first stores its signal number in
// `received`; a second ends the process at once with status 128 + its number.
// `received` must outlive the process's use of the handlers. Main thread.
void install_interrupt_handlers(std::atomic<int>& received);

// True when standard output is a terminal (a console on Windows).
[[nodiscard]] bool standard_output_is_console();

// The width of standard output's terminal in characters; nullopt when it is
// not a terminal or does not say. Any thread.
[[nodiscard]] std::optional<std::size_t> terminal_columns();

}  // namespace dorazo::cli
