#pragma once
// The time limits and pauses of the file-list download, the staged downloads
// and the staging clean-up. Production uses the defaults; only tests lower
// them, to exercise a stalled server or a clean-up without waiting seconds.

#include <chrono>

#include "app/constants.h"

namespace dorazo {

struct EngineTimings {
    std::chrono::seconds connect_timeout{DOWNLOAD_TIMEOUT};
    // The longest wait for data once connected.
    std::chrono::seconds read_timeout{DOWNLOAD_TIMEOUT};
    // The pause before the staging folder is deleted, which gives running
    // downloads time to notice a cancellation.
    std::chrono::milliseconds cleanup_pause{1000};
};

// The timings in force. Thread-safe.
[[nodiscard]] EngineTimings engine_timings();

// Replaces the timings in force (tests only). Thread-safe.
void set_engine_timings(const EngineTimings& timings);

}  // namespace dorazo
