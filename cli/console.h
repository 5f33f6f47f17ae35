#pragma once
// The console as the command-line tools meet it: the signals that cancel a
// run, and standard output's terminal. console_posix.cpp and
// console_win32.cpp implement it.

#include <atomic>
#include <cstddef>
#include <optional>

namespace dorazo::cli {

// Installs the handlers of the signals that cancel a run: SIGINT, SIGTERM and
// SIGHUP on POSIX (Ctrl+C, a kill, a closed terminal); on a Windows console
// Ctrl+C and Ctrl+Break (as SIGINT), the console window closed (as SIGHUP)
// and a log-off or shut-down (as SIGTERM). For the last three Windows ends
// the process when the handler returns, so the handler waits for the process
// to end by itself: main must return once the run has cleaned up (Windows
// allows about five seconds). The first stores its signal number in
// `received`; a second ends the process at once with status 128 + its number.
// `received` must outlive the process's use of the handlers. Main thread.
void install_interrupt_handlers(std::atomic<int>& received);

// While it lives, a console that the program writes to shows its UTF-8 text:
// on Windows the console's output code page is set to UTF-8 and set back
// afterwards (the console outlives the program; the shell that started it
// reads its own text in the old one). Output into a file or a pipe stays the
// program's UTF-8 bytes. Nothing on POSIX, where a terminal takes the bytes
// as they are. Main thread, at start-up.
class Utf8Console {
public:
    Utf8Console();
    ~Utf8Console();
    Utf8Console(const Utf8Console&) = delete;
    Utf8Console& operator=(const Utf8Console&) = delete;

private:
    unsigned previous_code_page_ = 0;  // 0: nothing to set back
};

// True when standard output is a terminal (a console on Windows).
[[nodiscard]] bool standard_output_is_console();

// The width of standard output's terminal in characters; nullopt when it is
// not a terminal or does not say. Any thread.
[[nodiscard]] std::optional<std::size_t> terminal_columns();

}  // namespace dorazo::cli
