#pragma once
// One staged download: a file entry fetched into a temporary file beside the
// staging folder (resumed and retried when the network fails on the way),
// verified against its digest and moved to its staged path.
// Runs on a download pool thread (download_pool.cpp).

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/http_client.h"
#include "app/platform.h"
#include "app/retry_policy.h"
#include "patcher/cancel_event.h"
#include "patcher/engine_timings.h"
#include "patcher/mirrors.h"
#include "patcher/patcher.h"
#include "patcher/pipelined_md5.h"

namespace dorazo {

enum class DownloadOutcome { Staged, Cancelled, Failed };

// What one pool thread keeps for all its downloads of a call: one HTTP client
// (so its connection stays open between downloads; libcurl shares no
// connection cache between threads), one write buffer and one hasher.
struct DownloadWorker {
    unsigned slot = 0;  // tells its temporaries from the other threads'
    // The mirror of its last download: its connection there is still open.
    std::optional<std::size_t> last_mirror;
    std::optional<HttpClient> client;
    std::vector<char> write_buffer;
    std::optional<PipelinedMd5> hasher;
};

// When a byte last arrived for any download of one call: a download kept
// waiting by a busy mirror keeps its turn while this is recent. Thread-safe.
class RunProgress {
public:
    RunProgress() { note(); }
    void note() { last_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
    [[nodiscard]] std::chrono::steady_clock::duration since_last() const {
        return std::chrono::steady_clock::now().time_since_epoch() -
               std::chrono::steady_clock::duration(last_.load());
    }

private:
    std::atomic<std::chrono::steady_clock::rep> last_{0};
};

// The partial names of the downloads in flight in one call. Any thread.
class InFlightPartials {
public:
    // False when a download in flight already has `name`.
    [[nodiscard]] bool claim(const std::string& name) {
        std::lock_guard guard(mutex_);
        return names_.insert(name).second;
    }
    void release(const std::string& name) {
        std::lock_guard guard(mutex_);
        names_.erase(name);
    }

private:
    std::mutex mutex_;
    std::set<std::string> names_;
};

// What every download of one call shares; read-only while they run, but
// for the mirrors' health, which is thread-safe.
struct DownloadContext {
    std::filesystem::path staging;
    std::filesystem::path incoming;  // the folder of in-flight temporaries
    InFlightPartials& in_flight;
    MirrorSet& mirrors;
    bool digest_in_address = true;  // game_file_address's with_digest
    HttpRequestOptions options;
    EngineTimings timings;
    CancelEvent& cancel_event;
    RetryPolicy& policy;  // the pauses between attempts, shared by the workers
    RunProgress& progress;
    ProgressSink* gui = nullptr;  // told each download's length, when the server gives it
    // A build with the operator's key: an entry the release statement does
    // not describe (no size or SHA-256) is never downloaded.
    bool release_checked = false;
    // The game folder, where the old copies of changed files lie: a large
    // one is patched by delta (patcher/delta_download.h). Empty: every file
    // is fetched whole.
    std::filesystem::path game_dir;
};

// Why a fetched file is not the file `entry` describes, or nothing when it
// is: the list's MD5, and the size and SHA-256 of the release statement.
[[nodiscard]] std::optional<std::string> download_mismatch(const FileEntry& entry, const StreamDigests& digests,
                                                           std::uint64_t size);

// Fetches `entry` into the staging folder from the mirror the mirror set
// gives it. A mirror that refuses, breaks off, stalls or serves a body whose
// digest fails is set aside while another one is healthy, and the download
// goes on at the next mirror, resuming from the bytes already written (the
// digest in the address asks every mirror for the same version; the digest
// of the whole decides). On the last healthy mirror a transient failure is
// retried after the timings' delays (spread at random), resuming from the bytes already written
// when the server answers the range for the same version of the file, and a
// file that does not match its MD5 (and its size and SHA-256, when the entry
// gives them) is retried once from the first byte. A body longer than the
// size given, or in a coding where the bytes as they are were asked for, is
// refused as it arrives: that mirror is set aside like one whose digest
// fails, and on the last one the download fails. A busy answer there (503,
// 429) spends no retry: the mirror takes fewer downloads at once and this one
// waits for its turn, until no download of the call has received anything
// for the timings' no_progress_limit. A download that an earlier run left
// part-way (patcher/partial_download.h) goes on from its last byte; one that
// is cancelled or fails on the network is kept for the next run when the
// server gave a validator, and nothing else of a failed or cancelled download
// stays behind (never a file whose digest failed). Failures are logged here; an exception
// leaves only for a fault outside the download's own handling.
[[nodiscard]] DownloadOutcome download_one(const FileEntry& entry, DownloadWorker& worker,
                                           const DownloadContext& context);

// The query that names the version of a game file in its address: its
// expected digest ("?md5=<digest>"). The one place that chooses it, so that a
// stronger digest can take its place.
[[nodiscard]] std::string digest_query(const FileEntry& entry);

// The address of a game file on a mirror: `base_url` (ending in "/"), the
// percent-encoded path and, `with_digest`, digest_query's query. Static
// servers ignore the query; every cache keys on the whole address, so a
// changed file is a new address that no cache can answer with an old copy.
[[nodiscard]] std::string game_file_address(Platform platform, std::string_view base_url, const FileEntry& entry,
                                            bool with_digest);

// A listed path as it lies below the staging folder, normalised: the one form
// a run names its staged files in, compared as a path with what a listing of
// the staging folder finds (relative to the folder).
[[nodiscard]] std::filesystem::path staged_relative_path(const std::string& path);

}  // namespace dorazo
