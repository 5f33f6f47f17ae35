#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace dorazo {

// A thread-safe event flag: set by Cancel on the UI thread, cleared only at
// the start of a run, tested by the run and by every download.
class CancelEvent {
public:
    // Any thread; wakes every wait_for at once.
    void set() {
        {
            std::lock_guard guard(mutex_);
            flag_.store(true, std::memory_order_release);
        }
        changed_.notify_all();
    }
    void clear() { flag_.store(false, std::memory_order_release); }
    [[nodiscard]] bool is_set() const { return flag_.load(std::memory_order_acquire); }

    // Waits until the flag is set or `limit` has passed; true when it is set.
    // Lets a pause between attempts end the moment the player cancels.
    template <class Rep, class Period>
    [[nodiscard]] bool wait_for(std::chrono::duration<Rep, Period> limit) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [this] { return is_set(); });
    }

private:
    std::atomic<bool> flag_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
};

}  // namespace dorazo
