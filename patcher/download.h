#pragma once
// One staged download: a file entry fetched into a temporary file beside the
// staging folder (resumed and retried when the network fails on the way),
// verified against its digest and moved to its staged path.
// Runs on a download pool thread (download_pool.cpp).

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/http_client.h"
#include "patcher/cancel_event.h"
#include "patcher/engine_timings.h"
#include "patcher/patcher.h"
#include "patcher/pipelined_md5.h"

namespace dorazo {

enum class DownloadOutcome { Staged, Cancelled, Failed };

// What one pool thread keeps for all its downloads of a call: one HTTP client
// (so its connection stays open between downloads; libcurl shares no
// connection cache between threads), one write buffer and one hasher.
struct DownloadWorker {
    unsigned slot = 0;  // tells its temporaries from the other threads'
    std::optional<HttpClient> client;
    std::vector<char> write_buffer;
    std::optional<PipelinedMd5> hasher;
};

// What every download of one call shares; read-only while they run.
struct DownloadContext {
    std::string staging;
    std::string incoming;  // the folder of in-flight temporaries
    std::string base_url;
    HttpRequestOptions options;
    EngineTimings timings;
    CancelEvent& cancel_event;
    ProgressSink* gui = nullptr;  // told each download's length, when the server gives it
};

// Fetches `entry` into the staging folder. A transient failure is retried
// after the timings' delays, resuming from the bytes already written when the
// server answers the range for the same version of the file; a digest
// mismatch is retried once from the first byte. Nothing of a failed or
// cancelled download stays behind. Failures are logged here; an exception
// leaves only for a fault outside the download's own handling.
[[nodiscard]] DownloadOutcome download_one(const FileEntry& entry, DownloadWorker& worker,
                                           const DownloadContext& context);

// Where a listed path is staged: its relative path below the staging folder.
[[nodiscard]] std::filesystem::path staged_path_for(const std::string& staging, const std::string& path);

}  // namespace dorazo
