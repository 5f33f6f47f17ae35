/*
 * Tracks, under one mutex, each mirror's downloads in flight, an optional cap on them and whether
 * it is set aside. acquire counts a download at the least loaded healthy mirror under its cap, or
 * waits on `turn_`; release uncounts it and wakes the waiters. slow_down lowers a cap, and
 * set_aside drops a mirror unless it is the last healthy one. Waits wake every TURN_POLL even
 * without a notify, so a stop condition is seen.
 */
#include "patcher/mirrors.h"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "app/log.h"

namespace dorazo {

// Each per-mirror vector is sized from urls_, which is declared first and so already filled;
// limit_ starts with no cap anywhere.
MirrorSet::MirrorSet(std::vector<std::string> urls, std::map<std::size_t, std::string> set_aside_before)
    : urls_(std::move(urls)), set_aside_(urls_.size(), false), in_flight_(urls_.size(), 0),
      limit_(urls_.size()) {
    if (urls_.empty()) {
        throw std::invalid_argument("a patch server needs at least one address");
    }
    // Indexes past the end are ignored; the reasons are not kept.
    for (const auto& [mirror, reason] : set_aside_before) {
        if (mirror < urls_.size()) {
            set_aside_[mirror] = true;
        }
    }
    if (healthy().empty()) {
        throw std::invalid_argument("every mirror of the patch server is set aside");
    }
}

namespace {

// How often a download waiting for its turn looks at the stop condition.
constexpr std::chrono::milliseconds TURN_POLL{100};

}  // namespace

std::size_t MirrorSet::acquire(std::optional<std::size_t> preferred) {
    std::unique_lock lock(mutex_);
    for (;;) {
        // An unset stop_ means never stopping.
        const bool stopping = stop_ && stop_();
        std::optional<std::size_t> best;
        for (std::size_t mirror = 0; mirror < urls_.size(); ++mirror) {
            // While stopping, caps are skipped so a waiting download returns at once and then sees
            // the cancel flag.
            if (set_aside_[mirror] || (!stopping && limit_[mirror] && in_flight_[mirror] >= *limit_[mirror])) {
                continue;
            }
            // Fewer in flight wins; on a tie, `preferred`, else the lower index found first.
            // Example: counts {2,1,1}, preferred 2 gives 2.
            if (!best || in_flight_[mirror] < in_flight_[*best] ||
                (in_flight_[mirror] == in_flight_[*best] && preferred == mirror)) {
                best = mirror;
            }
        }
        if (best) {
            ++in_flight_[*best];
            return *best;
        }
        // The constructor and set_aside keep one healthy mirror: it is full.
        turn_.wait_for(lock, TURN_POLL);
    }
}

void MirrorSet::release(std::size_t mirror) {
    {
        std::lock_guard guard(mutex_);
        // An extra release leaves the count at zero rather than wrapping.
        if (in_flight_.at(mirror) > 0) {
            --in_flight_[mirror];
        }
    }
    turn_.notify_all();
}

void MirrorSet::slow_down(std::size_t mirror) {
    std::lock_guard guard(mutex_);
    // Example: 3 in flight gives a cap of 2; 0 or 1 in flight gives 1.
    const std::size_t fewer = std::max<std::size_t>(1, in_flight_.at(mirror) - (in_flight_[mirror] > 0 ? 1 : 0));
    // Caps only go down: an equal or higher figure changes nothing and is not logged.
    if (limit_[mirror] && *limit_[mirror] <= fewer) {
        return;
    }
    limit_[mirror] = fewer;
    logger().warn("Mirror {} is busy: at most {} download{} at once there.", urls_[mirror], fewer,
                  fewer == 1 ? "" : "s");
}

std::optional<std::size_t> MirrorSet::limit(std::size_t mirror) const {
    std::lock_guard guard(mutex_);
    return limit_.at(mirror);
}

void MirrorSet::stop_waiting_when(std::function<bool()> stop) {
    std::lock_guard guard(mutex_);
    stop_ = std::move(stop);
}

bool MirrorSet::set_aside(std::size_t mirror, const std::string& reason) {
    std::lock_guard guard(mutex_);
    if (set_aside_.at(mirror)) {
        return true;
    }
    std::size_t healthy_count = 0;
    for (const bool aside : set_aside_) {
        healthy_count += aside ? 0 : 1;
    }
    // Refusing at one keeps acquire's candidate loop from ever finding no healthy mirror.
    if (healthy_count <= 1) {
        return false;
    }
    set_aside_[mirror] = true;
    logger().warn("Mirror {} set aside for the rest of the run: {}", urls_[mirror], reason);
    turn_.notify_all();
    return true;
}

bool MirrorSet::is_healthy(std::size_t mirror) const {
    std::lock_guard guard(mutex_);
    return !set_aside_.at(mirror);
}

std::vector<std::size_t> MirrorSet::healthy() const {
    std::lock_guard guard(mutex_);
    std::vector<std::size_t> mirrors;
    for (std::size_t mirror = 0; mirror < set_aside_.size(); ++mirror) {
        if (!set_aside_[mirror]) {
            mirrors.push_back(mirror);
        }
    }
    return mirrors;
}

}  // namespace dorazo
