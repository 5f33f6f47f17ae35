#include "gui/ui_dispatcher.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace dorazo {

// Shared with every queued step, which may run (as a no-op) after the
// dispatcher is gone.
struct UiDispatcher::State {
    std::mutex mutex;
    std::condition_variable changed;
    bool open = true;
    int waiting = 0;  // callers inside run_and_wait
    PostToLoop post_to_loop;
    std::thread::id ui_thread;

    bool is_open() {
        std::lock_guard guard(mutex);
        return open;
    }
};

namespace {

// Where a waited-for step is: a step still queued may be dropped by close(),
// one that has started is waited for to the end.
enum class Phase { queued, running, done };

}  // namespace

UiDispatcher::UiDispatcher(PostToLoop post_to_loop, std::thread::id ui_thread) : state_(std::make_shared<State>()) {
    state_->post_to_loop = std::move(post_to_loop);
    state_->ui_thread = ui_thread;
}

UiDispatcher::~UiDispatcher() {
    close();
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [this] { return state_->waiting == 0; });
}

void UiDispatcher::post(Step step) {
    std::lock_guard guard(state_->mutex);
    if (!state_->open) {
        return;
    }
    state_->post_to_loop([state = state_, step = std::move(step)] {
        if (state->is_open()) {
            step();
        }
    });
}

void UiDispatcher::run_and_wait(const Step& step) {
    if (std::this_thread::get_id() == state_->ui_thread) {
        // Queuing onto our own loop and waiting would never return.
        if (!closed()) {
            step();
        }
        return;
    }
    const std::shared_ptr<State> state = state_;
    auto phase = std::make_shared<Phase>(Phase::queued);
    std::unique_lock lock(state->mutex);
    if (!state->open) {
        return;
    }
    ++state->waiting;
    state->post_to_loop([state, phase, &step] {
        {
            std::lock_guard guard(state->mutex);
            if (!state->open) {
                return;  // the caller has been let go: `step` may be gone
            }
            *phase = Phase::running;
        }
        // Marks the step done however it ends, so its caller never waits forever.
        struct Done {
            State& state;
            Phase& phase;
            ~Done() {
                {
                    std::lock_guard guard(state.mutex);
                    phase = Phase::done;
                }
                state.changed.notify_all();
            }
        } done{*state, *phase};
        step();
    });
    state->changed.wait(lock, [&] { return *phase == Phase::done || (!state->open && *phase == Phase::queued); });
    --state->waiting;
    lock.unlock();
    state->changed.notify_all();
}

void UiDispatcher::close() {
    {
        std::lock_guard guard(state_->mutex);
        state_->open = false;
    }
    state_->changed.notify_all();
}

bool UiDispatcher::closed() const { return !state_->is_open(); }

}  // namespace dorazo
