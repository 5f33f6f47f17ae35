#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

    // The downloads so far: files ended of the total and the bytes staged by
    // them, of `bytes_total` when the size of every file is known before it is
    // fetched (a release statement gives them), else nullopt; first called
    // with nothing done when the downloads start. Posts like the two updates;
    // sinks that show no detail ignore it.
    virtual void update_download_progress(std::size_t /*files_done*/, std::size_t /*files_total*/,
                                          std::uint64_t /*bytes_done*/, std::optional<std::uint64_t> /*bytes_total*/) {}
    // The download now under way on download thread `slot` (0 to 2; its
    // temporary's name ends in ".part" and the slot) will have `bytes` in all,
    // as the release statement or else the server's answer says. Called from
    // that download thread; sinks that show no detail ignore it.
    virtual void update_download_length(unsigned /*slot*/, std::uint64_t /*bytes*/) {}
    // The comparison under way reads `bytes` of files in all: those its
    // digest cache cannot answer. Told once, before its progress moves past
    // 0; the run weighs the stages' shares of the bar with it. Others ignore it.
    virtual void update_bytes_to_read(std::uint64_t /*bytes*/) {}
};

}  // namespace dorazo
