#include "cli/console.h"

#include <csignal>

#include <sys/ioctl.h>
#include <unistd.h>

namespace dorazo::cli {

namespace {

// Read by the signal handler: set once, before the handler is installed.
std::atomic<int>* received_signal = nullptr;
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_signal(int signal_number) {
    int none = 0;
    if (!received_signal->compare_exchange_strong(none, signal_number)) {
        _exit(128 + signal_number);  // the second signal: the player wants out now
    }
}

}  // namespace

void install_interrupt_handlers(std::atomic<int>& received) {
    received_signal = &received;
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        sigaction(signal_number, &action, nullptr);
    }
}

Utf8Console::Utf8Console() = default;
Utf8Console::~Utf8Console() = default;

bool standard_output_is_console() { return isatty(STDOUT_FILENO) != 0; }

std::optional<std::size_t> terminal_columns() {
    winsize size{};
    if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) {
        return std::nullopt;
    }
    return size.ws_col;
}

}  // namespace dorazo::cli
