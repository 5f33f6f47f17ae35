// The download pool: three threads fetch the file entries of one call into
// the staging folder while the calling thread collects their outcomes in the
// order they end and reports progress.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <system_error>
#include <thread>

#include "app/constants.h"
#include "app/csv.h"
#include "app/files.h"
#include "app/log.h"
#include "app/safe_paths.h"
#include "app/text.h"
#include "patcher/download.h"
#include "patcher/mirrors.h"
#include "patcher/partial_download.h"
#include "patcher/patcher.h"
#include "patcher/server_paths.h"

namespace dorazo {

namespace fs = std::filesystem;

namespace {

constexpr unsigned DOWNLOAD_WORKERS = 3;
// How often the collector looks at the cancel flag while no result arrives.
constexpr std::chrono::milliseconds COLLECT_POLL{50};

// What the pool hands the collector for one file entry.
struct DownloadResult {
    std::size_t index = 0;
    DownloadOutcome outcome = DownloadOutcome::Failed;
    // The download task broke off with an unexpected error instead of giving an outcome.
    std::optional<std::string> broke_off;
};

// Completed downloads, in the order they ended. Workers push; the calling
// thread pops.
class ResultQueue {
public:
    void push(DownloadResult result) {
        {
            std::lock_guard guard(mutex_);
            results_.push_back(std::move(result));
        }
        ready_.notify_one();
    }

    void worker_finished() {
        {
            std::lock_guard guard(mutex_);
            --running_workers_;
        }
        ready_.notify_one();
    }

    void set_running_workers(unsigned count) {
        std::lock_guard guard(mutex_);
        running_workers_ = count;
    }

    enum class Wait { Result, Timeout, Exhausted };

    // Waits at most `limit` for the next result. Exhausted: every worker has
    // ended and nothing is left, so no result can come any more.
    Wait pop(DownloadResult& out, std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, limit, [this] { return !results_.empty() || running_workers_ == 0; });
        if (!results_.empty()) {
            out = std::move(results_.front());
            results_.pop_front();
            return Wait::Result;
        }
        return running_workers_ == 0 ? Wait::Exhausted : Wait::Timeout;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<DownloadResult> results_;
    unsigned running_workers_ = 0;
};

// The files whose partial downloads may be resumed: every path of the file
// list at `list_path` with the digest it gives, and the entries of this call
// (the only ones where there is no list yet).
std::map<fs::path, std::string> resumable_downloads(const fs::path& list_path, const std::vector<FileEntry>& files) {
    std::map<fs::path, std::string> wanted;
    if (exists_quietly(list_path)) {
        try {
            for (const CsvRecord& row : parse_csv(read_file_bytes(list_path))) {
                if (row.size() >= 2) {
                    wanted.emplace(staged_relative_path(std::string(trim_white_space(row[0]))), ascii_upper(row[1]));
                }
            }
        } catch (const std::exception& error) {
            logger().warn("Cannot read the file list to sort the partial downloads of an earlier run: {}",
                          error.what());
        }
    }
    for (const FileEntry& entry : files) {
        wanted[staged_relative_path(entry.path)] = entry.expected_hash;
    }
    return wanted;
}

}  // namespace

std::shared_ptr<MirrorSet> Patcher::mirrors_for_downloads() {
    const std::vector<std::string> servers = endpoints.patch_servers();
    if (run_mirrors_ && run_mirrors_->urls() == servers) {
        return run_mirrors_;
    }
    auto mirrors = std::make_shared<MirrorSet>(servers);
    if (run_game_dir_) {
        // The rest of the run keeps what these downloads learn.
        run_mirrors_ = mirrors;
        list_mirror_.reset();
    }
    return mirrors;
}

std::vector<std::string> Patcher::download_to_staging(const std::vector<FileEntry>& files, CancelEvent& cancel,
                                                      ProgressSink& gui) {
    // Counted while it lives, so that a cancellation's clean-up waits for it.
    struct Counted {
        Patcher& patcher;
        explicit Counted(Patcher& owner) : patcher(owner) { patcher.count_download_call(+1); }
        ~Counted() { patcher.count_download_call(-1); }
        Counted(const Counted&) = delete;
        Counted& operator=(const Counted&) = delete;
    } const counted(*this);
    std::vector<std::string> failed;
    std::size_t processed_count = 0;
    const std::size_t total = files.size();
    // A release statement gives every file's size before its first byte
    // comes: the downloads' real byte total. Without one the detail estimates.
    std::optional<std::uint64_t> bytes_total;
    const auto sized = [](const FileEntry& entry) { return entry.expected_size.has_value(); };
    if (!files.empty() && std::all_of(files.begin(), files.end(), sized)) {
        bytes_total =
            std::accumulate(files.begin(), files.end(), std::uint64_t{0},
                            [](std::uint64_t sum, const FileEntry& entry) { return sum + *entry.expected_size; });
    }

    const fs::path staging = staging_dir();
    const fs::path incoming = incoming_dir_for(staging);
    sort_staged_leftovers();  // a failed run's staged files the list still wants are not fetched again
    // A staging folder that cannot be created reaches the caller.
    fs::create_directories(staging);
    // Partials of earlier calls and runs stay only for files still wanted
    // with the same digest: the folder never grows without bound.
    prune_partial_downloads(incoming, resumable_downloads(local_file_list_path(), files));
    fs::create_directories(incoming);
    InFlightPartials in_flight;

    HttpRequestOptions options;
    options.connect_timeout = timings.connect_timeout;
    options.read_timeout = timings.read_timeout;
    options.minimum_speed = timings.minimum_speed;
    options.minimum_speed_window = timings.minimum_speed_window;
    // A cancellation also ends a download that is waiting for a stalled server.
    options.stop_requested = [&cancel] { return cancel.is_set(); };
    // The mirrors' health as the list stage and earlier downloads of this run
    // left it: a mirror set aside stays aside.
    const std::shared_ptr<MirrorSet> mirrors = mirrors_for_downloads();
    // A download waiting for its turn at a busy mirror ends its wait on Cancel.
    mirrors->stop_waiting_when([&cancel] { return cancel.is_set(); });
    RetryPolicy policy(timings.retry_delays, timings.longest_retry_after, timings.retry_seed);
    RunProgress progress;
    const DownloadContext context{staging,
                                  incoming,
                                  in_flight,
                                  *mirrors,
                                  digest_in_game_file_addresses,
                                  options,
                                  timings,
                                  cancel,
                                  policy,
                                  progress,
                                  &gui,
                                  list_public_key.has_value(),
                                  game_dir()};

    ResultQueue results;
    std::atomic<std::size_t> next_entry{0};
    const auto work = [&](unsigned slot) {
        DownloadWorker worker;
        worker.slot = slot;
        // Entries are taken in list order; every entry taken gives exactly one result.
        for (std::size_t index = next_entry.fetch_add(1); index < total; index = next_entry.fetch_add(1)) {
            DownloadResult result;
            result.index = index;
            try {
                result.outcome = is_kept_leftover(files[index]) ? DownloadOutcome::Staged
                                                                : download_one(files[index], worker, context);
            } catch (const std::exception& error) {
                result.broke_off = error.what();
            } catch (...) {
                result.broke_off = "unknown error";
            }
            results.push(std::move(result));
        }
        results.worker_finished();
    };

    {
        // Joined when this block ends, on every way out of it.
        std::vector<std::jthread> pool;
        try {
            const unsigned worker_count = static_cast<unsigned>(std::min<std::size_t>(DOWNLOAD_WORKERS, total));
            results.set_running_workers(worker_count);
            for (unsigned slot = 0; slot < worker_count; ++slot) {
                try {
                    pool.emplace_back(work, slot);
                } catch (...) {
                    // The workers not started never report their end.
                    results.set_running_workers(static_cast<unsigned>(pool.size()));
                    throw;
                }
            }

            // Collect in the order the downloads end; progress belongs to this thread alone.
            std::size_t collected = 0;
            std::uint64_t bytes_staged = 0;
            gui.update_download_progress(0, total, 0, bytes_total);
            while (collected < total) {
                if (cancel.is_set()) {
                    logger().info("Patch process cancelled, stopping all downloads.");
                    break;
                }
                DownloadResult result;
                const ResultQueue::Wait wait = results.pop(result, COLLECT_POLL);
                if (wait == ResultQueue::Wait::Timeout) {
                    continue;
                }
                if (wait == ResultQueue::Wait::Exhausted) {
                    break;
                }
                ++collected;
                const std::string& path = files[result.index].path;
                if (result.broke_off) {
                    logger().error("Exception during download of {}: {}", path, *result.broke_off);
                    failed.push_back(path);
                    continue;
                }
                if (result.outcome == DownloadOutcome::Cancelled) {
                    continue;
                }
                if (result.outcome == DownloadOutcome::Failed) {
                    failed.push_back(path);
                } else {
                    std::error_code size_error;
                    const auto size = fs::file_size(path_below(staging, path), size_error);
                    bytes_staged += size_error ? 0 : size;
                    std::lock_guard staged_guard(staged_mutex_);
                    staged_this_run_.insert(staged_relative_path(path));
                }
                ++processed_count;
                // Of the bytes when every size is known: a large file weighs what it takes.
                const double done =
                    bytes_total && *bytes_total > 0
                        ? std::min(1.0, static_cast<double>(bytes_staged) / static_cast<double>(*bytes_total))
                        : static_cast<double>(processed_count) / static_cast<double>(total);
                gui.update_progress_bar(done * 100.0);
                gui.update_download_progress(processed_count, total, bytes_staged, bytes_total);
            }
        } catch (const std::exception& error) {
            logger().error("Exception in download process: {}", error.what());
            cancel.set();
        }
        // The pool's threads are joined here: every download handed to them
        // has ended; those not yet started saw the cancel flag and ended at once.
    }

    mirrors->stop_waiting_when({});
    // Every download has ended and removed its temporary or kept it for the
    // next run; an empty folder goes.
    std::error_code not_empty;
    fs::remove(incoming, not_empty);

    if (!failed.empty()) {
        logger().info("Failed to download: {}", format_path_list(failed));
    }
    return failed;
}

}  // namespace dorazo
