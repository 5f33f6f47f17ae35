#include "cli/console.h"

#include <csignal>

#include <unistd.h>

namespace dorazo::cli {

namespace {

// Read by the signal handler: set once, before the handler is installed.
std::atomic<bool>* received_flag = nullptr;
int second_interrupt_status = 1;

extern "C" void on_signal(int) {
    if (received_flag->exchange(true)) {
        _exit(second_interrupt_status);  // the second Ctrl+C: the player wants out now
    }
}

}  // namespace

void install_interrupt_handlers(std::atomic<bool>& received, int exit_status) {
    received_flag = &received;
    second_interrupt_status = exit_status;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool standard_output_is_console() { return isatty(STDOUT_FILENO) != 0; }

}  // namespace dorazo::cli
