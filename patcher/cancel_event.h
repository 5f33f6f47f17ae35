#pragma once

#include <atomic>

namespace dorazo {

// A thread-safe event flag: set by Cancel on the UI thread, cleared only at
// the start of a run, tested by the run and by every download.
class CancelEvent {
public:
    void set() { flag_.store(true, std::memory_order_release); }
    void clear() { flag_.store(false, std::memory_order_release); }
    [[nodiscard]] bool is_set() const { return flag_.load(std::memory_order_acquire); }

private:
    std::atomic<bool> flag_{false};
};

}  // namespace dorazo
