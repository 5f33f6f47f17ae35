#include "patcher/ordered_hasher.h"

#include <algorithm>

namespace dorazo {

namespace {

// How far the workers may run ahead of the consumer, in items. An outcome is
// a digest and an identity, not file data, so the distance costs little; it
// must be large, because the consumer waits on a large file while the other
// threads go on through the small ones after it (a 1 GB archive listed first
// would otherwise hold every thread after a few files).
constexpr std::size_t MAX_AHEAD = 1 << 16;

}  // namespace

std::size_t default_hashing_threads() { return std::max<std::size_t>(2, std::thread::hardware_concurrency()); }

OrderedHasher::OrderedHasher(std::size_t count, std::size_t threads, Work work)
    : count_(count),
      window_(std::clamp<std::size_t>(count, 1, MAX_AHEAD)),
      work_(std::move(work)),
      slots_(window_) {
    const std::size_t started = std::min(std::max<std::size_t>(1, threads), count_);
    threads_.reserve(started);
    for (std::size_t i = 0; i < started; ++i) {
        threads_.emplace_back([this] { run(); });
    }
}

OrderedHasher::~OrderedHasher() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    room_.notify_all();
    for (std::thread& thread : threads_) {
        thread.join();
    }
}

void OrderedHasher::run() {
    std::vector<char> block;
    std::unique_lock lock(mutex_);
    while (true) {
        // An item may start only while its ring slot is free: at most window_
        // items ahead of the consumer.
        room_.wait(lock, [this] { return stopping_ || next_ >= count_ || next_ < taken_ + window_; });
        if (stopping_ || next_ >= count_) {
            return;
        }
        const std::size_t index = next_++;
        lock.unlock();
        HashOutcome outcome = work_(index, block);
        lock.lock();
        slots_[index % window_] = std::move(outcome);
        ready_.notify_all();
    }
}

HashOutcome OrderedHasher::take(std::size_t index) {
    std::unique_lock lock(mutex_);
    std::optional<HashOutcome>& slot = slots_[index % window_];
    ready_.wait(lock, [&] { return slot.has_value(); });
    HashOutcome outcome = std::move(*slot);
    slot.reset();
    taken_ = index + 1;
    lock.unlock();
    room_.notify_all();
    return outcome;
}

HashOutcome hash_for_verification(const std::filesystem::path& path, std::vector<char>& block,
                                  const std::function<std::optional<std::string>(const FileIdentity&)>& cached,
                                  const std::function<bool()>& stop) {
    HashOutcome outcome;
    try {
        if (stop && stop()) {
            outcome.stopped = true;
            return outcome;
        }
        // Taken before the identity: a write after this moment either moves
        // the identity or lands within the cache's racy window.
        outcome.hashed_ns = file_clock_now_ns();
        const std::optional<FileIdentity> before = read_file_identity(path);
        if (before && cached) {
            if (std::optional<std::string> digest = cached(*before)) {
                outcome.hash.digest = std::move(digest);
                outcome.identity = before;
                outcome.from_cache = true;
                return outcome;
            }
        }
        outcome.hash = hash_file(path, block, stop);
        if (!outcome.hash.digest && stop && stop()) {
            outcome.stopped = true;
            return outcome;
        }
        // A file that changed while it was read gives a digest of neither
        // version: it is compared, but not remembered.
        if (before && outcome.hash.digest && read_file_identity(path) == before) {
            outcome.identity = before;
        }
    } catch (const std::exception& error) {
        outcome = HashOutcome{{std::nullopt, error.what()}, std::nullopt, 0, false, false};
    }
    return outcome;
}

}  // namespace dorazo
