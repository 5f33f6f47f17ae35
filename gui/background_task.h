#pragma once
// A piece of the window's work on a thread of its own: the thread and the
// flag that says the work is still busy, kept together. No Qt in here.

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

namespace dorazo {

// One work at a time. start(), join() and the destructor: the UI thread;
// busy() and finish(): any thread. The destructor waits for the work to end:
// an owner whose work uses its other members joins first, in its own
// destructor.
class BackgroundTask {
public:
    // How long started work counts as busy: until it returns, or until
    // finish() is called (by the work, or by a step it posted to the UI
    // thread, so that the task is busy until the player sees the result).
    enum class BusyUntil { work_returns, finished };

    BackgroundTask() = default;
    ~BackgroundTask() { join(); }
    BackgroundTask(const BackgroundTask&) = delete;
    BackgroundTask& operator=(const BackgroundTask&) = delete;

    // Starts `work` on the task's thread unless the last work is still busy;
    // false then, and nothing starts. `work` must not throw.
    bool start(std::function<void()> work, BusyUntil until = BusyUntil::work_returns) {
        if (busy_.exchange(true)) {
            return false;
        }
        join();  // the last work is done: its thread ends at once
        thread_ = std::thread([this, work = std::move(work), until] {
            work();
            if (until == BusyUntil::work_returns) {
                finish();
            }
        });
        return true;
    }

    // Ends the busy state of work started with BusyUntil::finished.
    void finish() { busy_.store(false); }

    // True from start() until the work has returned (or finish()).
    [[nodiscard]] bool busy() const { return busy_.load(); }

    // Waits for the thread of the last work, if any, to end.
    void join() {
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    std::atomic<bool> busy_{false};
    std::thread thread_;
};

}  // namespace dorazo
