#include "cli/console.h"

#include <csignal>
#include <cstdio>

#include <io.h>
#include <windows.h>

namespace dorazo::cli {

namespace {

// Read by the console's handler thread: set once, before the handler is installed.
std::atomic<int>* received_signal = nullptr;

// The numbers the POSIX signals of the same meaning have, for the exit
// status (128 + the number): the console closed as a closed terminal
// (SIGHUP, 129), a log-off or shut-down as SIGTERM (143).
constexpr int CONSOLE_CLOSED = 1;
constexpr int SESSION_ENDING = 15;

BOOL WINAPI on_console_event(DWORD event) {
    int signal_number = 0;
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        signal_number = SIGINT;
        break;
    case CTRL_CLOSE_EVENT:
        signal_number = CONSOLE_CLOSED;
        break;
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        signal_number = SESSION_ENDING;
        break;
    default:
        return FALSE;
    }
    int none = 0;
    if (!received_signal->compare_exchange_strong(none, signal_number)) {
        ExitProcess(static_cast<UINT>(128 + signal_number));
    }
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        // Windows ends the process as soon as this returns (and at the latest
        // after about five seconds): wait here while the run cancels and
        // cleans up. The main thread's exit ends the process, this thread too.
        Sleep(INFINITE);
    }
    return TRUE;
}

}  // namespace

void install_interrupt_handlers(std::atomic<int>& received) {
    received_signal = &received;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

Utf8Console::Utf8Console() {
    // A console's code page is the OEM one (850, 866...) unless set: UTF-8
    // bytes would show as "JÃ¶rÃ°". Asked only when a console is attached.
    DWORD mode = 0;
    const bool console = GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0 ||
                         GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
    const UINT current = GetConsoleOutputCP();
    if (console && current != 0 && current != CP_UTF8 && SetConsoleOutputCP(CP_UTF8)) {
        previous_code_page_ = current;
    }
}

Utf8Console::~Utf8Console() {
    if (previous_code_page_ != 0) {
        std::fflush(stdout);
        std::fflush(stderr);
        SetConsoleOutputCP(previous_code_page_);
    }
}

bool standard_output_is_console() { return _isatty(_fileno(stdout)) != 0; }

std::optional<std::size_t> terminal_columns() {
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info)) {
        return std::nullopt;
    }
    const int columns = info.srWindow.Right - info.srWindow.Left + 1;
    return columns > 0 ? std::optional<std::size_t>(static_cast<std::size_t>(columns)) : std::nullopt;
}

}  // namespace dorazo::cli
