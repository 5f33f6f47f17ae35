#pragma once
// A stand-in for the window's thread in engine tests: one thread that runs
// posted work in order, as the window's event loop does, and a UiDispatcher
// bound to it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "gui/ui_dispatcher.h"

namespace dorazo::test {

class UiThread {
public:
    // `limit`: how long one piece of work may hold the thread before it counts
    // as stuck (a deadlock in the real program).
    explicit UiThread(std::chrono::seconds limit = std::chrono::seconds(20))
        : limit_(limit), thread_([this] { loop(); }), watchdog_([this] { watch(); }) {}
    ~UiThread() {
        {
            std::lock_guard guard(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        thread_.join();
        watchdog_.join();
    }
    UiThread(const UiThread&) = delete;
    UiThread& operator=(const UiThread&) = delete;

    void post(std::function<void()> work) {
        {
            std::lock_guard guard(mutex_);
            queue_.push_back(std::move(work));
        }
        wake_.notify_all();
    }

    // Waits until `count` pieces of work wait in the queue behind the running
    // one; false after the limit.
    [[nodiscard]] bool wait_until_queued(std::size_t count) {
        std::unique_lock lock(mutex_);
        return wake_.wait_for(lock, limit_, [this, count] { return queue_.size() >= count; });
    }

    // A dispatcher whose UI thread is this one.
    [[nodiscard]] std::unique_ptr<UiDispatcher> dispatcher() {
        return std::make_unique<UiDispatcher>([this](UiDispatcher::Step step) { post(std::move(step)); },
                                              thread_.get_id());
    }

    // Waits until everything posted so far has run; gives up after the limit
    // and counts that as a stall.
    void drain() {
        auto finished = std::make_shared<std::promise<void>>();
        auto future = finished->get_future();
        post([finished] { finished->set_value(); });
        if (future.wait_for(limit_) != std::future_status::ready) {
            stalled_ = true;
        }
    }

    // True once some work held the thread longer than the limit, or a drain
    // gave up.
    [[nodiscard]] bool stalled() const { return stalled_; }
    // Runs on the watchdog's thread when work holds this thread too long, e.g.
    // to close a dispatcher so that callers waiting on it are let go.
    void set_on_stall(std::function<void()> handler) {
        std::lock_guard guard(mutex_);
        on_stall_ = std::move(handler);
    }

    [[nodiscard]] std::thread::id id() const { return thread_.get_id(); }

private:
    void loop() {
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return done_ || !queue_.empty(); });
                if (queue_.empty()) {
                    return;
                }
                work = std::move(queue_.front());
                queue_.pop_front();
                busy_ = true;
                ++started_;
            }
            wake_.notify_all();
            work();
            {
                std::lock_guard guard(mutex_);
                busy_ = false;
            }
            wake_.notify_all();
        }
    }

    void watch() {
        std::unique_lock lock(mutex_);
        while (!done_) {
            if (!busy_) {
                wake_.wait(lock, [this] { return done_ || busy_; });
                continue;
            }
            const std::uint64_t item = started_;
            const auto moved_on = [this, item] { return done_ || !busy_ || started_ != item; };
            if (wake_.wait_for(lock, limit_, moved_on)) {
                continue;
            }
            stalled_ = true;
            std::function<void()> handler = on_stall_;
            lock.unlock();  // a dispatcher posts here under its own lock
            if (handler) {
                handler();
            }
            lock.lock();
            wake_.wait(lock, moved_on);
        }
    }

    const std::chrono::seconds limit_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    bool done_ = false;
    bool busy_ = false;
    std::uint64_t started_ = 0;
    std::function<void()> on_stall_;
    std::atomic<bool> stalled_{false};
    std::thread thread_;
    std::thread watchdog_;
};

}  // namespace dorazo::test
