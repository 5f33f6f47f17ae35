#pragma once
// What a run does after a request failed, for the lists, the release
// statement and the game files alike: ask the same address again after a
// pause, ask the next mirror, or give up. A busy or briefly broken server
// (refused or reset connections, an unknown host, a time limit, 5xx, 429)
// is worth another attempt; everything else stays the same however often it
// is asked. Every pause is spread at random, so that the workers of one run,
// and the players behind one rate limit, do not all come back at once.
//
// Thread-safe: the download threads share one policy.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "app/http_client.h"

namespace dorazo {

// The statuses a busy or briefly broken server answers with; anything else
// from 400 to 599 stays the same however often it is asked.
[[nodiscard]] bool is_transient_status(long status);

// A mirror saying it has more to do than it can (503, 429): fewer requests
// at once is the answer, not fewer attempts.
[[nodiscard]] bool is_busy_status(long status);

// Why a failed request is worth another attempt, or nothing when it is not.
// A server that cannot be reached at all is worth one only after an earlier
// attempt reached it, or when it is the only place left to ask: a dropped
// connection comes back, a first refusal is more often a dead server.
[[nodiscard]] std::optional<std::string> transient_reason(const HttpError& error, bool reached_before);

class RetryPolicy {
public:
    // `delays`: the pauses before each further attempt at one address (one
    // attempt more per entry). `longest_retry_after`: a 429 or 503 asking
    // for a wait (Retry-After) up to this long gets it in place of the delay.
    // `seed`: the randomness of the pauses, fixed for a test; nothing takes
    // it from the system.
    RetryPolicy(std::vector<std::chrono::milliseconds> delays, std::chrono::seconds longest_retry_after,
                std::optional<std::uint64_t> seed = std::nullopt);
    RetryPolicy(const RetryPolicy&) = delete;
    RetryPolicy& operator=(const RetryPolicy&) = delete;

    [[nodiscard]] std::size_t retries() const { return delays_.size(); }

    // The pause before retry number `retry` (from 0) after `error`, spread at
    // random, or nothing when the retries are spent. A wait the server asked
    // for is never shortened, only lengthened by up to half (and never
    // shorter than the pause of its own).
    [[nodiscard]] std::optional<std::chrono::milliseconds> pause_before(std::size_t retry, const HttpError* error);

    // `delay` spread over half to one and a half times itself.
    [[nodiscard]] std::chrono::milliseconds spread(std::chrono::milliseconds delay);
    // `asked` lengthened by up to half of itself.
    [[nodiscard]] std::chrono::milliseconds lengthen(std::chrono::milliseconds asked);

    // The wait a 429 or 503 asked for, when it is not longer than the cap.
    [[nodiscard]] std::optional<std::chrono::milliseconds> asked_wait(const HttpError& error) const;

private:
    [[nodiscard]] double uniform();

    const std::vector<std::chrono::milliseconds> delays_;
    const std::chrono::seconds longest_retry_after_;
    std::mutex mutex_;
    std::mt19937_64 random_;  // guarded by mutex_
};

// How the requests of one run for one list behave between attempts.
struct RequestPatience {
    std::shared_ptr<RetryPolicy> policy;
    // Pauses for `delay`; false when the run was cancelled meanwhile.
    std::function<bool(std::chrono::milliseconds)> pause;
};

// How a run asks for one of its lists: the request options (the time
// limits, the run's cancel flag) and the patience between attempts.
struct ListRequests {
    // Its stop_requested is the run's cancel flag: no attempt follows it.
    HttpRequestOptions options;
    std::optional<RequestPatience> patience;  // nothing: one attempt each
};

// Runs `request` for `what` at `address` and, after a transient failure,
// again after the policy's pause until its retries are spent. A transfer
// that stalled or crawled is not asked again when `another_source` follows:
// the next mirror is asked instead. Throws the last failure (HttpError), and
// whatever else `request` throws at once. Without patience, one attempt.
[[nodiscard]] HttpResponse request_patiently(const ListRequests& requests, const std::string& what,
                                             const std::string& address, bool another_source,
                                             const std::function<HttpResponse()>& request);

// The options of a list request: the run's own time limits and cancel flag,
// a minimum speed over a window, and a limit on the whole request scaled to
// `size_bound` (the most bytes it may bring): the time to connect, the bound
// at the minimum speed, and `slack` besides.
void bound_list_request(HttpRequestOptions& options, std::uint64_t size_bound, std::chrono::seconds slack);

}  // namespace dorazo
