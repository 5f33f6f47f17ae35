#pragma once
// The one place where worker threads reach the UI thread. The window binds it
// to Qt's event loop; the engine tests bind it to a plain thread with a queue.

#include <functional>
#include <memory>
#include <thread>

namespace dorazo {

// Hands steps from any thread to the UI thread, in the order of the calls,
// until it is closed. post() returns at once; run_and_wait() returns once the
// step has run (inline when called on the UI thread). After close() both do
// nothing and return at once, and callers still waiting for a step that has
// not started are let go.
class UiDispatcher {
public:
    using Step = std::function<void()>;
    // Queues a step on the UI thread's loop and returns at once; called from
    // any thread, under the dispatcher's lock (so it must not call back in).
    using PostToLoop = std::function<void(Step)>;

    // `ui_thread` is the thread whose loop `post_to_loop` feeds: by default the
    // constructing one.
    explicit UiDispatcher(PostToLoop post_to_loop, std::thread::id ui_thread = std::this_thread::get_id());
    // Closes, then waits until every caller it let go has returned. Usually
    // the UI thread; never from inside a step.
    ~UiDispatcher();
    UiDispatcher(const UiDispatcher&) = delete;
    UiDispatcher& operator=(const UiDispatcher&) = delete;

    // Any thread: `step` runs on the UI thread soon, unless the dispatcher closes first.
    void post(Step step);
    // Any thread: runs `step` on the UI thread and waits for it; returns without
    // running it when the dispatcher is closed before the step starts. A step
    // that has started is always waited for, so it may use the caller's data.
    void run_and_wait(const Step& step);
    // Any thread, usually the UI thread when the window closes; idempotent.
    void close();
    // Any thread: true once close() has been called.
    [[nodiscard]] bool closed() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace dorazo
