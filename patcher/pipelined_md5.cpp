/*
 * Hashes a caller's blocks on a background thread; one mutex guards all shared state and one
 * condition variable signals every change. feed copies each block into a recycled buffer and
 * queues it, run hashes blocks in order, and finish waits until the queue is empty and no block is
 * being hashed.
 */
#include "patcher/pipelined_md5.h"

namespace dorazo {

PipelinedMd5::PipelinedMd5() : thread_([this] { run(); }) {}

PipelinedMd5::~PipelinedMd5() {
    {
        std::lock_guard guard(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void PipelinedMd5::begin(bool with_sha256) {
    std::unique_lock lock(mutex_);
    // Waits until every queued block is hashed, so the hashing thread never updates a digest while
    // emplace replaces it.
    changed_.wait(lock, [this] { return queued_.empty() && !busy_; });
    md5_.emplace();
    if (with_sha256) {
        sha256_.emplace();
    } else {
        sha256_.reset();
    }
}

void PipelinedMd5::feed(std::string_view block) {
    if (block.empty()) {
        return;
    }
    std::unique_lock lock(mutex_);
    // Caps copies held at four queued plus one being hashed.
    changed_.wait(lock, [this] { return queued_.size() < MAX_QUEUED; });
    std::vector<char> buffer;
    if (!spare_.empty()) {
        buffer = std::move(spare_.back());
        spare_.pop_back();
    }
    buffer.assign(block.begin(), block.end());
    queued_.push_back(std::move(buffer));
    changed_.notify_all();
}

StreamDigests PipelinedMd5::finish() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return queued_.empty() && !busy_; });
    // begin must have run first, or md5_ is empty.
    StreamDigests digests{md5_->final_hex_upper(), std::nullopt};
    if (sha256_) {
        digests.sha256 = sha256_->final_hex();
    }
    return digests;
}

void PipelinedMd5::run() {
    std::unique_lock lock(mutex_);
    while (true) {
        // Ends on the destructor's request only once nothing is queued any more.
        changed_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
        if (queued_.empty()) {
            return;
        }
        std::vector<char> buffer = std::move(queued_.front());
        queued_.pop_front();
        busy_ = true;
        // Unlocked while hashing, so feed can queue the next block meanwhile.
        lock.unlock();
        md5_->update(buffer.data(), buffer.size());
        if (sha256_) {
            sha256_->update(buffer.data(), buffer.size());
        }
        lock.lock();
        busy_ = false;
        spare_.push_back(std::move(buffer));
        changed_.notify_all();
    }
}

}  // namespace dorazo
