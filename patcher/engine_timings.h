#pragma once
// The time limits and pauses of the file-list download, the staged downloads
// and the staging clean-up, as a value each Patcher holds. Production uses the
// defaults; tests lower them on their own Patcher, to exercise a stalled
// server or a clean-up without waiting seconds.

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

}  // namespace dorazo
