#pragma once

#include <cstddef>
#include <string>

namespace dorazo {

// How the engine talks to the window during a run. The window implements it;
// the engine never includes a widget header.
//
// All seven may be called from any thread and take effect on the UI thread in
// the order of the calls. The two update operations only post their change
// and return at once; show_error and the four button operations run on the UI
// thread while the caller waits (show_error until the player dismissed the
// box). Calls after the window has closed do nothing and return at once.
class ProgressSink {
public:
    virtual ~ProgressSink() = default;

    virtual void update_progress_message(const std::string& message) = 0;
    // progress: 0 to 100, shown as its integer part followed by "%".
    virtual void update_progress_bar(double progress) = 0;
    virtual void show_error(const std::string& title, const std::string& message) = 0;
    virtual void enable_patch_button() = 0;
    virtual void disable_patch_button() = 0;
    virtual void enable_cancel_button() = 0;
    virtual void disable_cancel_button() = 0;

    // How many downloads of the current download call have ended, of how
    // many; called with each download's progress report. Posts only. The
    // window shows the bar alone and keeps this default, which ignores it.
    virtual void update_download_count(std::size_t finished, std::size_t total) {
        static_cast<void>(finished);
        static_cast<void>(total);
    }
};

}  // namespace dorazo
