#include "cli/interrupt.h"

#include <chrono>
#include <csignal>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace dorazo::cli {

namespace {

// Set by the signal handler; a lock-free atomic is safe to touch there.
std::atomic<bool> interrupt_received{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// A signal handler may not take locks or wake threads, so the watch polls:
// a tenth of a second is far below what a person pressing Ctrl+C notices.
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(100);

#ifdef _WIN32
BOOL WINAPI on_console_event(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) {
        return FALSE;
    }
    if (interrupt_received.exchange(true)) {
        ExitProcess(INTERRUPTED_EXIT_STATUS);
    }
    return TRUE;
}
#else
extern "C" void on_signal(int) {
    if (interrupt_received.exchange(true)) {
        _exit(INTERRUPTED_EXIT_STATUS);  // the second Ctrl+C: the player wants out now
    }
}
#endif

void install_handlers() {
#ifdef _WIN32
    SetConsoleCtrlHandler(on_console_event, TRUE);
#else
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
#endif
}

}  // namespace

InterruptWatch::InterruptWatch(std::function<void()> on_interrupt) : on_interrupt_(std::move(on_interrupt)) {
    interrupt_received.store(false);
    install_handlers();
    thread_ = std::thread([this] { watch(); });
}

InterruptWatch::~InterruptWatch() { stop(); }

bool InterruptWatch::interrupted() const { return interrupt_received.load(); }

void InterruptWatch::stop() {
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void InterruptWatch::watch() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (interrupt_received.load()) {
            lock.unlock();
            on_interrupt_();
            return;
        }
        wake_.wait_for(lock, POLL_INTERVAL);
    }
}

}  // namespace dorazo::cli
