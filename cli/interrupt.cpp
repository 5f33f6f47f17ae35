#include "cli/interrupt.h"

#include <atomic>
#include <chrono>

#include "cli/console.h"

namespace dorazo::cli {

namespace {

// Set by the signal handler; a lock-free atomic is safe to touch there.
std::atomic<bool> interrupt_received{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// A signal handler may not take locks or wake threads, so the watch polls:
// a tenth of a second is far below what a person pressing Ctrl+C notices.
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(100);

}  // namespace

InterruptWatch::InterruptWatch(std::function<void()> on_interrupt) : on_interrupt_(std::move(on_interrupt)) {
    interrupt_received.store(false);
    install_interrupt_handlers(interrupt_received, INTERRUPTED_EXIT_STATUS);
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
