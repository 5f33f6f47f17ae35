/*
 * Decides whether and when a failed HTTP request is tried again. request_patiently loops over
 * attempts: it judges each HttpError with transient_reason, drops stalls and unreachable hosts
 * when another mirror follows, then asks the shared RetryPolicy for a pause. The policy spreads
 * its own delays and lengthens a server's Retry-After, both drawing on one mutex-guarded
 * generator. bound_list_request sets a limit on the whole request from a size bound and the
 * minimum speed.
 */
#include "app/retry_policy.h"

#include <algorithm>
#include <cmath>

#include "app/log.h"

namespace dorazo {

bool is_transient_status(long status) {
    // 501 and 505 are kept out of the 5xx range: the server refuses the method or protocol itself,
    // so asking again changes nothing.
    return status == 408 || status == 429 || (status >= 500 && status <= 599 && status != 501 && status != 505);
}

bool is_busy_status(long status) { return status == 429 || status == 503; }

std::optional<std::string> transient_reason(const HttpError& error, bool reached_before) {
    // A cancelled request is never tried again, whatever its status.
    if (error.aborted()) {
        return std::nullopt;
    }
    // An unreachable host counts only with reached_before: a refused first connection to a mirror
    // that has never answered yields nothing.
    if (is_transient_status(error.status()) || error.interrupted() || (error.unreachable() && reached_before)) {
        return error.what();
    }
    return std::nullopt;
}

RetryPolicy::RetryPolicy(std::vector<std::chrono::milliseconds> delays, std::chrono::seconds longest_retry_after,
                         std::optional<std::uint64_t> seed)
    : delays_(std::move(delays)), longest_retry_after_(longest_retry_after),
      random_(seed ? *seed : std::random_device{}()) {}

double RetryPolicy::uniform() {
    // The download threads share this generator, and mt19937_64 may not be used by two threads at
    // once.
    std::lock_guard guard(mutex_);
    return std::uniform_real_distribution<double>(0.0, 1.0)(random_);
}

std::chrono::milliseconds RetryPolicy::spread(std::chrono::milliseconds delay) {
    // The factor lies in [0.5, 1.5): for example, 2000 ms with a draw of 0.3 gives 1600 ms.
    const double factor = 0.5 + uniform();
    return std::chrono::milliseconds(std::llround(static_cast<double>(delay.count()) * factor));
}

std::chrono::milliseconds RetryPolicy::lengthen(std::chrono::milliseconds asked) {
    // The factor lies in [1, 1.5): for example, an asked 10 s with a draw of 0.4 gives 12000 ms.
    const double factor = 1.0 + uniform() / 2.0;
    return std::chrono::milliseconds(std::llround(static_cast<double>(asked.count()) * factor));
}

std::optional<std::chrono::milliseconds> RetryPolicy::asked_wait(const HttpError& error) const {
    if (!is_busy_status(error.status())) {
        return std::nullopt;
    }
    const std::optional<std::chrono::seconds> asked = parse_retry_after(error.retry_after());
    // A Retry-After past the cap, or one parse_retry_after cannot read, yields nothing, so the
    // policy's own spread delay is used.
    if (!asked || *asked > longest_retry_after_) {
        return std::nullopt;
    }
    return std::chrono::milliseconds(*asked);
}

std::optional<std::chrono::milliseconds> RetryPolicy::pause_before(std::size_t retry, const HttpError* error) {
    // With three delays, retries 0 to 2 get a pause (attempts 2 to 4), and retry 3 ends the loop.
    if (retry >= delays_.size()) {
        return std::nullopt;
    }
    const std::chrono::milliseconds own = spread(delays_[retry]);
    if (error != nullptr) {
        // Never sooner than the server asked (a "Retry-After: 0" is no
        // reason to ask again at once), nor all at the same moment.
        if (const std::optional<std::chrono::milliseconds> asked = asked_wait(*error)) {
            return std::max(own, lengthen(*asked));
        }
    }
    return own;
}

HttpResponse request_patiently(const ListRequests& requests, const std::string& what, const std::string& address,
                               bool another_source, const std::function<HttpResponse()>& request) {
    if (!requests.patience) {
        return request();
    }
    const RequestPatience& patience = *requests.patience;
    bool reached = false;
    // `retry` indexes the policy's delays; the first attempt is number 1, so this retry is attempt
    // retry + 2 in the log.
    for (std::size_t retry = 0;; ++retry) {
        try {
            return request();
        } catch (const HttpError& error) {
            if (requests.options.stop_requested && requests.options.stop_requested()) {
                throw;
            }
            // The last place to ask is asked again even when it could not be
            // reached: a server restarting refuses for a moment.
            std::optional<std::string> reason = transient_reason(error, reached || !another_source);
            // Updated after this error is judged, so only an earlier attempt can make an
            // unreachable host worth another try.
            reached = reached || !error.unreachable();
            // A stalled or broken transfer goes to the next mirror at once; a
            // busy one is asked again, as it asked.
            if (another_source && (error.interrupted() || error.unreachable())) {
                reason.reset();
            }
            if (!reason) {
                throw;
            }
            const std::optional<std::chrono::milliseconds> pause = patience.policy->pause_before(retry, &error);
            if (!pause) {
                throw;
            }
            logger().warn("Retrying the {} {}, attempt {}, in {:g} s: {}", what, address, retry + 2,
                          static_cast<double>(pause->count()) / 1000.0, *reason);
            // The original error is rethrown when the run is cancelled during the pause.
            if (!patience.pause(*pause)) {
                throw;
            }
        }
    }
}

void bound_list_request(HttpRequestOptions& options, std::uint64_t size_bound, std::chrono::seconds slack) {
    if (options.minimum_speed == 0) {
        return;
    }
    // Ceiling division: a bound of 1,000,001 bytes at 1000 B/s gives 1001 s, so the limit is the
    // connect time plus 1001 s plus slack. A minimum speed of 0 returned above, leaving
    // total_timeout as it was.
    const std::uint64_t at_minimum_speed = (size_bound + options.minimum_speed - 1) / options.minimum_speed;
    options.total_timeout =
        options.connect_timeout + std::chrono::seconds(static_cast<std::int64_t>(at_minimum_speed)) + slack;
}

}  // namespace dorazo
