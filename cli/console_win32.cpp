#include "cli/console.h"

#include <cstdio>

#include <io.h>
#include <windows.h>

namespace dorazo::cli {

namespace {

// Read by the console's handler thread: set once, before the handler is installed.
std::atomic<bool>* received_flag = nullptr;
int second_interrupt_status = 1;

BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    if (received_flag->exchange(true)) {
        ExitProcess(static_cast<UINT>(second_interrupt_status));
    }
    return TRUE;
}

}  // namespace

void install_interrupt_handlers(std::atomic<bool>& received, int exit_status) {
    received_flag = &received;
    second_interrupt_status = exit_status;
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

bool standard_output_is_console() { return _isatty(_fileno(stdout)) != 0; }

}  // namespace dorazo::cli
