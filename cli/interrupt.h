#pragma once
// The signals that cancel a command-line run, as the Cancel button. The first
// (SIGINT, SIGTERM or SIGHUP; Ctrl+C or Ctrl+Break on a Windows console)
// calls the handler on the watch's own thread, never inside the signal
// handler; a second ends the process at once with status 128 + its number.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace dorazo::cli {

// The exit status after an interrupt, as shells report a process ended by SIGINT.
inline constexpr int INTERRUPTED_EXIT_STATUS = 130;

class InterruptWatch {
public:
    // Installs the signal handling and starts the watching thread. One watch
    // per process. `on_interrupt` runs at most once, on the watch's thread.
    explicit InterruptWatch(std::function<void()> on_interrupt);
    // Stops watching and joins the thread (waits for a running handler).
    ~InterruptWatch();
    InterruptWatch(const InterruptWatch&) = delete;
    InterruptWatch& operator=(const InterruptWatch&) = delete;

    // Whether a signal arrived since the watch started.
    [[nodiscard]] bool interrupted() const;
    // The status to exit with after that signal: 128 + its number (130 for
    // SIGINT, 143 for SIGTERM, 129 for SIGHUP); INTERRUPTED_EXIT_STATUS when none came.
    [[nodiscard]] int exit_status() const;
    // Stops watching and waits for a handler already running.
    void stop();

private:
    void watch();

    std::function<void()> on_interrupt_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace dorazo::cli
