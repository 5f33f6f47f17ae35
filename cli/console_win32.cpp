#include "cli/console.h"

#include <csignal>
#include <cstdio>

#include <io.h>
#include <windows.h>

namespace dorazo::cli {

namespace {

// Read by the console's handler thread: set once, before the handler is installed.
std::atomic<int>* received_signal = nullptr;

BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    int none = 0;
    if (!received_signal->compare_exchange_strong(none, SIGINT)) {
        ExitProcess(static_cast<UINT>(128 + SIGINT));
    }
    return TRUE;
}

}  // namespace

void install_interrupt_handlers(std::atomic<int>& received) {
    received_signal = &received;
    SetConsoleCtrlHandler(on_console_event, TRUE);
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
