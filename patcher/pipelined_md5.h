#pragma once
// Hashes a download on a thread of its own while the worker receives and
// writes it. MD5 cannot be split, so on a large file a digest computed in the
// receiving thread would add its whole time to the download's; here the two
// overlap. Received blocks are copied into a few reused buffers. When the
// release statement names the file, its SHA-256 is computed in the same pass,
// each block hashed by both while it is in the cache.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/md5.h"
#include "app/sha256.h"

namespace dorazo {

// The digests of one download: MD5 (uppercase hex), and SHA-256 (lowercase
// hex) when it was asked for.
struct StreamDigests {
    std::string md5;
    std::optional<std::string> sha256;
};

// One download worker's hasher; its calls come from that worker's thread only.
class PipelinedMd5 {
public:
    PipelinedMd5();
    // Waits for the block being hashed, then ends the hashing thread.
    ~PipelinedMd5();
    PipelinedMd5(const PipelinedMd5&) = delete;
    PipelinedMd5& operator=(const PipelinedMd5&) = delete;

    // Starts new digests, dropping whatever an abandoned download left; the
    // SHA-256 too when `with_sha256`.
    void begin(bool with_sha256 = false);
    // Queues a copy of `block`; waits while a few blocks are already queued.
    void feed(std::string_view block);
    // Waits for every block fed so far and returns the digests.
    [[nodiscard]] StreamDigests finish();

private:
    static constexpr std::size_t MAX_QUEUED = 4;

    void run();

    std::mutex mutex_;
    // The end is asked for with a flag set under the mutex, never through a
    // stop token: the stop-token wait of condition_variable_any missed the
    // request now and then on mingw-w64's threads, and the destructor then
    // waited for ever for the hashing thread.
    std::condition_variable changed_;
    bool stopping_ = false;
    std::deque<std::vector<char>> queued_;
    std::vector<std::vector<char>> spare_;
    bool busy_ = false;
    std::optional<Md5> md5_;        // touched by the hashing thread only while busy_
    std::optional<Sha256> sha256_;  // likewise; empty when not asked for
    std::thread thread_;      // last: starts once everything above exists
};

}  // namespace dorazo
