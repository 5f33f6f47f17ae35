#pragma once
// The time limits and pauses of the file-list download, the staged downloads
// and the staging clean-up, as a value each Patcher holds. Production uses the
// defaults; tests lower them on their own Patcher, to exercise a stalled
// server or a clean-up without waiting seconds.

#include <chrono>
#include <vector>

#include "app/constants.h"

namespace dorazo {

struct EngineTimings {
    std::chrono::seconds connect_timeout{DOWNLOAD_TIMEOUT};
    // The longest wait for data once connected.
    std::chrono::seconds read_timeout{DOWNLOAD_TIMEOUT};
    // The pause before the staging folder is deleted, which gives running
    // downloads time to notice a cancellation.
    std::chrono::milliseconds cleanup_pause{1000};
    // The waits before each further attempt of a download that failed for a
    // transient reason (a broken connection, a silent server, 408, 429, 500,
    // 502, 503, 504); one attempt more per entry.
    std::vector<std::chrono::milliseconds> retry_delays{std::chrono::seconds(1), std::chrono::seconds(2),
                                                        std::chrono::seconds(4)};
    // A 429 or 503 asking for a wait up to this long (Retry-After) gets it in
    // place of the delay above; a longer one is not waited for.
    std::chrono::seconds longest_retry_after{30};
};

}  // namespace dorazo
