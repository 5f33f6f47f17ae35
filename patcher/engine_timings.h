#pragma once
// The time limits and pauses of the file-list download, the staged downloads,
// the staging clean-up and the digest cache, as a value each Patcher holds.
// Production uses the defaults; tests lower them on their own Patcher, to
// exercise a stalled server or a clean-up without waiting seconds.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "app/constants.h"

namespace dorazo {

struct EngineTimings {
    std::chrono::seconds connect_timeout{DOWNLOAD_TIMEOUT};
    // The longest wait for data once connected.
    std::chrono::seconds read_timeout{DOWNLOAD_TIMEOUT};
    // The longest wait before the staging folder is deleted for the
    // downloads under way to notice a cancellation and end.
    std::chrono::milliseconds cleanup_pause{1000};
    // The waits before each further attempt of a request that failed for a
    // transient reason (a broken connection, a silent server, 408, 429, 5xx);
    // one attempt more per entry. Each wait is spread at random over half to
    // one and a half times itself, so that the workers of a run do not come
    // back in step.
    std::vector<std::chrono::milliseconds> retry_delays{std::chrono::seconds(1), std::chrono::seconds(2),
                                                        std::chrono::seconds(4)};
    // A 429 or 503 asking for a wait up to this long (Retry-After) gets it in
    // place of the delay above; a longer one is not waited for.
    std::chrono::seconds longest_retry_after{30};
    // The randomness of those waits: fixed by a test; nothing takes it from
    // the system.
    std::optional<std::uint64_t> retry_seed;
    // A download keeps its turn while the downloads of the run as a whole
    // make progress (bytes arriving from any mirror): a busy mirror that
    // answers 503 or 429 gets fewer downloads at once, down to one, and the
    // run gives up only after this long with no byte arriving anywhere.
    std::chrono::milliseconds no_progress_limit{std::chrono::minutes(2)};
    // The retries above count the attempts that received nothing: one that
    // received bytes gives them back. This bounds the attempts of one
    // download in all.
    unsigned most_attempts = 20;
    // A download receiving fewer than minimum_speed bytes a second, measured
    // over each minimum_speed_window, is cut off and retried like a broken
    // one: a server that drips a few bytes every few seconds never trips the
    // wait for data.
    std::uint64_t minimum_speed = 1024;
    std::chrono::milliseconds minimum_speed_window{std::chrono::seconds(30)};
    // The coarsest step by which a file system moves a file's times (FAT and
    // exFAT: 2 s; HFS+: 1 s; ext4 with small inodes: 1 s). A cached digest of a
    // file whose times lie less than a step before its hashing began is never
    // trusted: a rewrite in place may have kept every field of its identity.
    std::chrono::milliseconds timestamp_step{std::chrono::seconds(2)};
};

}  // namespace dorazo
