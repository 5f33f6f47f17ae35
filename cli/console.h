#pragma once
// The console as the command-line tools meet it: Ctrl+C and standard output.
// console_posix.cpp and console_win32.cpp implement it.

#include <atomic>

namespace dorazo::cli {

// Installs the handlers of Ctrl+C (and on POSIX of SIGTERM): the first sets
// `received`, a second ends the process at once with `exit_status`.
// `received` must outlive the process's use of the handlers. Main thread.
void install_interrupt_handlers(std::atomic<bool>& received, int exit_status);

// True when standard output is a terminal (a console on Windows).
[[nodiscard]] bool standard_output_is_console();

}  // namespace dorazo::cli
