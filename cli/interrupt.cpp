#include "cli/interrupt.h"

#include <atomic>
#include <chrono>

#include "cli/console.h"

namespace dorazo::cli {

namespace {

// Set by the signal handler to the signal's number; a lock-free atomic is
// safe to touch there.
std::atomic<int> signal_received{0};

// A signal handler may not take locks or wake threads, so the watch polls:
// a tenth of a second is far below what a person pressing Ctrl+C notices.
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(100);

}  // namespace

InterruptWatch::InterruptWatch(std::function<void()> on_interrupt) : on_interrupt_(std::move(on_interrupt)) {
    signal_received.store(0);
    install_interrupt_handlers(signal_received);
    thread_ = std::thread([this] { watch(); });
}

InterruptWatch::~InterruptWatch() { stop(); }

bool InterruptWatch::interrupted() const { return signal_received.load() != 0; }

int InterruptWatch::exit_status() const {
    const int signal_number = signal_received.load();
    return signal_number != 0 ? 128 + signal_number : INTERRUPTED_EXIT_STATUS;
}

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
        if (signal_received.load() != 0) {
            lock.unlock();
            on_interrupt_();
            return;
        }
        wake_.wait_for(lock, POLL_INTERVAL);
    }
}

}  // namespace dorazo::cli
