#pragma once
// Hashing on every core with results taken in list order: workers read ahead
// of the consumer, and the consumer logs and reports each result as a
// one-thread run would, so log lines and progress do not depend on timing.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/hashing.h"
#include "patcher/file_identity.h"

namespace dorazo {

// What a worker found for one file.
struct HashOutcome {
    FileHash hash;
    // The identity the file kept while it was read; nullopt when it is not a
    // regular file or changed under the reader (such a digest is not cached).
    std::optional<FileIdentity> identity;
    // The file system clock just before the identity was read: the moment
    // the digest's hashing began, for the digest cache's trust.
    std::int64_t hashed_ns = 0;
    bool from_cache = false;  // the digest came from the cache; the file was not read
    bool stopped = false;     // the stop request came first: neither read nor looked up
};

// The number of hashing threads by default: the hardware threads, at least 2
// (one file's read waits on the disk while another's digest is computed).
[[nodiscard]] std::size_t default_hashing_threads();

// Runs `work(i, block)` for i = 0..count-1 on `threads` threads, ahead of the
// consumer; the outcomes wait for it in a ring of small records. File data
// never waits: memory stays one read buffer per thread, the `block` each
// worker hands to every `work` it runs. `work` runs on the
// workers and must not throw or log. The destructor stops the workers and
// joins them (items not yet taken are abandoned). One consumer thread calls
// take(), for every item, in order.
class OrderedHasher {
public:
    using Work = std::function<HashOutcome(std::size_t index, std::vector<char>& block)>;
    OrderedHasher(std::size_t count, std::size_t threads, Work work);
    ~OrderedHasher();
    OrderedHasher(const OrderedHasher&) = delete;
    OrderedHasher& operator=(const OrderedHasher&) = delete;

    // The outcome of item `index`, waiting for it. Items are taken in
    // increasing order, each at most once.
    [[nodiscard]] HashOutcome take(std::size_t index);

private:
    void run();

    const std::size_t count_;
    const std::size_t window_;
    Work work_;
    std::mutex mutex_;
    std::condition_variable ready_;   // an outcome arrived
    std::condition_variable room_;    // the consumer moved on, or stop
    std::size_t next_ = 0;            // the next item a worker starts
    std::size_t taken_ = 0;           // items the consumer has taken
    bool stopping_ = false;
    std::vector<std::optional<HashOutcome>> slots_;  // ring of window_ slots, guarded by mutex_
    std::vector<std::thread> threads_;
};

// Hashes the file at `path` for the verification: its identity before and
// after the reading, or the cached digest (through `cached`) when the
// identity before matches. `stop` is asked before the file and between its
// reads; a stop gives an outcome marked stopped. `block` is the read buffer
// (see hash_file). No logging. Any thread.
[[nodiscard]] HashOutcome hash_for_verification(
    const std::filesystem::path& path, std::vector<char>& block,
    const std::function<std::optional<std::string>(const FileIdentity&)>& cached,
    const std::function<bool()>& stop = {});

}  // namespace dorazo
