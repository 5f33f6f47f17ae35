// The hop from worker threads to the UI thread: order, waiting, and what
// closing (the window closing) does to posted and waiting callers.
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "gui/ui_dispatcher.h"
#include "tests/support/ui_thread.h"

namespace dorazo::test {
namespace {

using namespace std::chrono_literals;

// What ran, in order, and on which thread.
class Journal {
public:
    void add(std::string entry) {
        std::lock_guard guard(mutex_);
        entries_.push_back(std::move(entry));
        threads_.push_back(std::this_thread::get_id());
    }
    [[nodiscard]] std::vector<std::string> entries() const {
        std::lock_guard guard(mutex_);
        return entries_;
    }
    [[nodiscard]] std::vector<std::thread::id> threads() const {
        std::lock_guard guard(mutex_);
        return threads_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
    std::vector<std::thread::id> threads_;
};

// Holds the UI thread inside a posted step until released.
class Blocker {
public:
    explicit Blocker(UiThread& ui) {
        ui.post([this] {
            entered_.set_value();
            released_.get_future().wait();
        });
        entered_.get_future().wait();
    }
    void release() { released_.set_value(); }

private:
    std::promise<void> entered_;
    std::promise<void> released_;
};

TEST(UiDispatcher, posted_and_waited_for_steps_run_on_the_ui_thread_in_the_order_of_the_calls) {
    UiThread ui;
    const auto dispatcher = ui.dispatcher();
    Journal journal;
    std::thread worker([&] {
        dispatcher->post([&] { journal.add("first"); });
        dispatcher->run_and_wait([&] { journal.add("second"); });
        // The waited-for step has run by the time the call returns.
        journal.add(journal.entries().size() == 2 ? "returned after it ran" : "returned early");
        dispatcher->post([&] { journal.add("third"); });
    });
    worker.join();
    ui.drain();
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"first", "second", "returned after it ran", "third"}));
    const auto threads = journal.threads();
    for (const std::size_t step : {0u, 1u, 3u}) {
        EXPECT_EQ(threads[step], ui.id()) << journal.entries()[step];
    }
}

TEST(UiDispatcher, run_and_wait_on_the_ui_thread_runs_the_step_at_once) {
    UiThread ui;
    const auto dispatcher = ui.dispatcher();
    std::promise<bool> ran_inline;
    ui.post([&] {
        bool ran = false;
        dispatcher->run_and_wait([&] { ran = true; });
        ran_inline.set_value(ran);
    });
    auto result = ran_inline.get_future();
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "queued onto its own thread and waited";
    EXPECT_TRUE(result.get());
}

TEST(UiDispatcher, after_close_calls_return_at_once_and_run_nothing) {
    UiThread ui;
    const auto dispatcher = ui.dispatcher();
    dispatcher->close();
    EXPECT_TRUE(dispatcher->closed());
    Blocker busy(ui);  // nothing could run here anyway: a call that waited would never return
    std::atomic<int> ran{0};
    auto calls = std::async(std::launch::async, [&] {
        dispatcher->post([&] { ++ran; });
        dispatcher->run_and_wait([&] { ++ran; });
    });
    EXPECT_EQ(calls.wait_for(10s), std::future_status::ready);
    busy.release();
    ui.drain();
    EXPECT_EQ(ran.load(), 0);
}

TEST(UiDispatcher, close_lets_a_waiting_caller_go_and_drops_its_step_and_the_posted_ones) {
    UiThread ui;
    const auto dispatcher = ui.dispatcher();
    Blocker busy(ui);
    std::atomic<int> ran{0};
    auto caller = std::async(std::launch::async, [&] {
        dispatcher->post([&] { ++ran; });
        dispatcher->run_and_wait([&] { ++ran; });
    });
    ASSERT_TRUE(ui.wait_until_queued(2));  // the posted step and the waited-for one
    EXPECT_EQ(caller.wait_for(0s), std::future_status::timeout) << "did not wait for the busy UI thread";
    dispatcher->close();
    EXPECT_EQ(caller.wait_for(10s), std::future_status::ready);
    busy.release();
    ui.drain();
    EXPECT_EQ(ran.load(), 0);
}

TEST(UiDispatcher, destroying_it_lets_a_waiting_caller_go) {
    UiThread ui;
    auto dispatcher = ui.dispatcher();
    Blocker busy(ui);
    auto caller = std::async(std::launch::async, [raw = dispatcher.get()] { raw->run_and_wait([] {}); });
    ASSERT_TRUE(ui.wait_until_queued(1));  // the caller is waiting inside
    dispatcher.reset();  // returns only once the caller has left the dispatcher
    EXPECT_EQ(caller.wait_for(10s), std::future_status::ready);
    busy.release();
}

TEST(UiDispatcher, a_step_that_has_started_is_waited_for_even_when_it_closes_the_dispatcher) {
    UiThread ui;
    const auto dispatcher = ui.dispatcher();
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        // The player closes the window while an error box holds the run.
        dispatcher->run_and_wait([&] {
            dispatcher->close();
            std::this_thread::sleep_for(50ms);  // the step's own work, after the close
            finished = true;
        });
        EXPECT_TRUE(finished.load()) << "let go while its step was still using its data";
    });
    worker.join();
    EXPECT_TRUE(dispatcher->closed());
}

}  // namespace
}  // namespace dorazo::test
