// The staged download of missing and changed game files, their installation
// into the game directory, the clean-up of the staging folder, and the
// staging of files patched only on first use or Repatch All.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "app/constants.h"
#include "app/endpoints.h"
#include "app/files.h"
#include "app/http_client.h"
#include "app/log.h"
#include "app/md5.h"
#include "patcher/engine_timings.h"
#include "patcher/output_file.h"
#include "patcher/patcher.h"
#include "patcher/server_paths.h"

namespace dorazo {

namespace fs = std::filesystem;

namespace {

constexpr unsigned DOWNLOAD_WORKERS = 3;
// Each worker's write buffer: pieces of CHUNK_SIZE gather here and reach the
// disk 16 KiB at a time. Kept for all the downloads of a worker. Larger
// writes are slower, not faster, on current Linux kernels, which then fill the
// page cache with large blocks of fresh memory (measured with three parallel
// downloads: 64 KiB and 1 MiB writes cost two to four times the system time
// of 16 KiB writes).
constexpr std::size_t WRITE_BUFFER_SIZE = std::size_t{16} * 1024;
// How often the collector looks at the cancel flag while no result arrives.
constexpr std::chrono::milliseconds COLLECT_POLL{50};

enum class Outcome { Staged, Cancelled, Failed };

// What the pool hands the collector for one file entry.
struct DownloadResult {
    std::size_t index = 0;
    Outcome outcome = Outcome::Failed;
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

// Hashes a download on a thread of its own while the worker receives and
// writes it. MD5 cannot be split, so on a large file a digest computed in the
// receiving thread would add its whole time to the download's; here the two
// overlap. Received blocks are copied into a few reused buffers.
class PipelinedMd5 {
public:
    PipelinedMd5() : thread_([this] { run(); }) {}
    ~PipelinedMd5() {
        {
            std::lock_guard guard(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }
    PipelinedMd5(const PipelinedMd5&) = delete;
    PipelinedMd5& operator=(const PipelinedMd5&) = delete;

    // Starts a new digest, dropping whatever an abandoned download left.
    void begin() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return queued_.empty() && !busy_; });
        md5_.emplace();
    }

    void feed(std::string_view block) {
        if (block.empty()) {
            return;
        }
        std::unique_lock lock(mutex_);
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

    // Waits for every block fed so far and returns the digest.
    [[nodiscard]] std::string finish() {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return queued_.empty() && !busy_; });
        return md5_->final_hex_upper();
    }

private:
    static constexpr std::size_t MAX_QUEUED = 4;

    void run() {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
            if (queued_.empty()) {
                return;  // stopping, nothing left
            }
            std::vector<char> buffer = std::move(queued_.front());
            queued_.pop_front();
            busy_ = true;
            lock.unlock();
            md5_->update(buffer.data(), buffer.size());
            lock.lock();
            busy_ = false;
            spare_.push_back(std::move(buffer));
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<char>> queued_;
    std::vector<std::vector<char>> spare_;
    bool busy_ = false;
    bool stopping_ = false;
    std::optional<Md5> md5_;  // touched by the hashing thread only while busy_
    std::thread thread_;      // last: starts once everything above exists
};

// What one download worker keeps for all its downloads of a call: one HTTP
// client (so its connection stays open between downloads; libcurl shares no
// connection cache between threads) and one write buffer.
struct WorkerState {
    unsigned slot = 0;
    std::optional<HttpClient> client;
    std::vector<char> write_buffer;
    std::optional<PipelinedMd5> hasher;
};

struct DownloadContext {
    std::string staging;
    std::string incoming;
    std::string base_url;
    HttpRequestOptions options;
    CancelEvent& cancel_event;
};

void remove_quietly(const fs::path& path) {
    std::error_code ignored;
    fs::remove(path, ignored);
}

// Where a listed path is staged: its relative path below the staging folder.
fs::path staged_path_for(const std::string& staging, const std::string& path) {
    const Platform platform = host_platform();
    return to_fs_path(normalize_path(platform, join_path(platform, staging, path)));
}

// One download: fetches the entry into a temporary file in the staging
// folder's root, verifies it against the expected digest and moves it to its
// staged path. Nothing of a failed or cancelled download stays behind.
Outcome download_one(const FileEntry& entry, WorkerState& worker, const DownloadContext& context) {
    const std::string& path = entry.path;
    if (context.cancel_event.is_set()) {
        logger().debug("Download cancelled for {}", path);
        return Outcome::Cancelled;
    }
    if (!is_safe_server_path(context.staging, path)) {
        logger().error("Refusing to download {}: the path is absolute or leads out of the staging folder.", path);
        return Outcome::Failed;
    }
    const Platform platform = host_platform();
    const std::string address = download_address(platform, context.base_url, path);
    const fs::path staged_path = staged_path_for(context.staging, path);
    // In a folder of their own, beside the staging folder: no listed path can
    // name an in-flight download.
    const fs::path temporary_path =
        to_fs_path(join_path(platform, context.incoming, temporary_download_name(platform, path, worker.slot)));
    if (const std::optional<std::string> link = escaping_link(to_fs_path(context.staging), staged_path)) {
        logger().warn("Refusing to download {}: {}.", path, *link);
        return Outcome::Failed;
    }

    std::optional<OutputFile> file;
    try {
        fs::create_directories(staged_path.parent_path());
        if (!worker.client) {
            worker.client.emplace();
        }
        if (worker.write_buffer.empty()) {
            worker.write_buffer.resize(WRITE_BUFFER_SIZE);
        }

        if (!worker.hasher) {
            worker.hasher.emplace();
        }
        // The digest is computed while the body streams in, so the file is
        // never read back.
        PipelinedMd5& md5 = *worker.hasher;
        md5.begin();
        enum class Stop { None, BeforeFile, DuringFile, Failure } stop = Stop::None;
        std::exception_ptr failure;
        const auto receive = [&](std::string_view block) {
            try {
                if (!file) {
                    if (context.cancel_event.is_set()) {
                        logger().debug("Download cancelled for {}", path);
                        stop = Stop::BeforeFile;
                        return false;
                    }
                    file.emplace(temporary_path, worker.write_buffer);
                }
                for (std::size_t offset = 0; offset < block.size(); offset += CHUNK_SIZE) {
                    const std::string_view chunk = block.substr(offset, CHUNK_SIZE);
                    if (context.cancel_event.is_set()) {
                        logger().debug("Download cancelled during file: {}", path);
                        stop = Stop::DuringFile;
                        return false;
                    }
                    file->write(chunk);
                }
                md5.feed(block);
                return true;
            } catch (...) {
                // Nothing may escape into the HTTP library's C callback.
                failure = std::current_exception();
                stop = Stop::Failure;
                return false;
            }
        };
        try {
            (void)worker.client->get_streamed(address, receive, context.options);
        } catch (const HttpError& error) {
            if (stop == Stop::None && error.aborted() && context.cancel_event.is_set()) {
                // The transport stopped a stalled transfer for the cancellation.
                logger().debug("Download cancelled during file: {}", path);
                stop = Stop::DuringFile;
            }
            if (stop == Stop::BeforeFile) {
                return Outcome::Cancelled;
            }
            if (stop == Stop::DuringFile) {
                file.reset();
                remove_quietly(temporary_path);
                return Outcome::Cancelled;
            }
            if (stop == Stop::Failure) {
                std::rethrow_exception(failure);
            }
            throw;
        }
        if (!file) {
            // An empty body: no block arrived, so the file is created here.
            if (context.cancel_event.is_set()) {
                logger().debug("Download cancelled for {}", path);
                return Outcome::Cancelled;
            }
            file.emplace(temporary_path, worker.write_buffer);
        }
        file->close();
        file.reset();
        if (context.cancel_event.is_set()) {
            logger().debug("Download cancelled after file written: {}", path);
            remove_quietly(temporary_path);
            return Outcome::Cancelled;
        }

        const std::string digest = md5.finish();
        if (digest != entry.expected_hash) {
            remove_quietly(temporary_path);
            logger().error("Downloaded file {} does not match its expected hash {} (got {}); discarded.", path,
                           entry.expected_hash, digest);
            return Outcome::Failed;
        }
        move_replacing(temporary_path, staged_path);
        logger().debug("Downloaded {} to staging area", path);
        return Outcome::Staged;
    } catch (const std::exception& error) {
        if (context.cancel_event.is_set()) {
            logger().debug("Download for {} was canceled mid-process.", path);
        } else {
            logger().error("Error downloading {}: {}", path, error.what());
        }
        file.reset();
        remove_quietly(temporary_path);
        return Outcome::Failed;
    }
}

// Joins the pool's threads on every way out of the download call.
struct ThreadJoiner {
    std::vector<std::thread>& threads;
    ~ThreadJoiner() {
        for (std::thread& thread : threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
};

}  // namespace

std::vector<std::string> Patcher::download_to_staging(const std::vector<FileEntry>& files, CancelEvent& cancel,
                                                      ProgressSink& gui) {
    std::vector<std::string> failed;
    std::size_t processed_count = 0;
    const std::size_t total = files.size();

    const std::string staging = staging_dir();
    const std::string incoming = incoming_dir_for(host_platform(), staging);
    // A staging folder that cannot be created reaches the caller.
    fs::create_directories(to_fs_path(staging));
    fs::create_directories(to_fs_path(incoming));

    const EngineTimings timings = engine_timings();
    HttpRequestOptions options;
    options.connect_timeout = timings.connect_timeout;
    options.read_timeout = timings.read_timeout;
    // A cancellation also ends a download that is waiting for a stalled server.
    options.stop_requested = [&cancel] { return cancel.is_set(); };
    const DownloadContext context{staging, incoming, endpoints().patch_download_url, options, cancel};

    ResultQueue results;
    std::atomic<std::size_t> next_entry{0};
    const auto work = [&](unsigned slot) {
        WorkerState worker;
        worker.slot = slot;
        // Entries are taken in list order; every entry taken gives exactly one result.
        for (std::size_t index = next_entry.fetch_add(1); index < total; index = next_entry.fetch_add(1)) {
            DownloadResult result;
            result.index = index;
            try {
                result.outcome = download_one(files[index], worker, context);
            } catch (const std::exception& error) {
                result.broke_off = error.what();
            } catch (...) {
                result.broke_off = "unknown error";
            }
            results.push(std::move(result));
        }
        results.worker_finished();
    };

    std::vector<std::thread> pool;
    {
        ThreadJoiner joiner{pool};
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
            gui.update_download_progress(0, total, 0);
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
                if (result.outcome == Outcome::Cancelled) {
                    continue;
                }
                if (result.outcome == Outcome::Failed) {
                    failed.push_back(path);
                } else {
                    const fs::path staged = staged_path_for(staging, path).lexically_normal();
                    std::error_code size_error;
                    const auto size = fs::file_size(staged, size_error);
                    bytes_staged += size_error ? 0 : size;
                    std::lock_guard staged_guard(staged_mutex_);
                    staged_this_run_.insert(staged);
                }
                ++processed_count;
                gui.update_progress_bar(static_cast<double>(processed_count) / static_cast<double>(total) * 100.0);
                gui.update_download_progress(processed_count, total, bytes_staged);
            }
        } catch (const std::exception& error) {
            logger().error("Exception in download process: {}", error.what());
            cancel.set();
        }
        // The joiner waits here for every download handed to the pool; those
        // not yet started see the cancel flag and end at once.
    }

    // Every download has ended and removed its temporary; an empty folder goes.
    std::error_code not_empty;
    fs::remove(to_fs_path(incoming), not_empty);

    if (!failed.empty()) {
        logger().info("Failed to download: {}", format_path_list(failed));
    }
    return failed;
}

bool Patcher::replace_game_files(ProgressSink& gui) {
    const fs::path staging = to_fs_path(staging_dir());
    const fs::path game = to_fs_path(game_dir());
    std::string failure;
    std::set<fs::path> staged;
    {
        std::lock_guard staged_guard(staged_mutex_);
        staged = staged_this_run_;
    }
    {
        // Held while files move, so a cancellation's clean-up waits for the
        // installation; released before the dialog, which the UI thread shows
        // while that same clean-up may be waiting for this lock.
        std::lock_guard install_guard(install_mutex_);
        std::error_code exists_error;
        if (fs::is_directory(staging, exists_error)) {
            const GameFolderGuard guard(game, to_fs_path(get_config_dir()));
            // Top down: a folder's files in listing order, then its subfolders.
            const auto install_folder = [&](const fs::path& relative_folder, std::vector<fs::path>& subfolders) {
                const fs::path folder = relative_folder.empty() ? staging : staging / relative_folder;
                std::vector<fs::path> folder_files;
                try {
                    for (const fs::directory_entry& item : fs::directory_iterator(folder)) {
                        const fs::path name = item.path().filename();
                        if (item.is_directory() && !item.is_symlink()) {
                            subfolders.push_back(relative_folder / name);
                        } else if (!staged.contains(item.path().lexically_normal())) {
                            // Not staged and verified by this run: never installed.
                            logger().warn("Not installing {}: this run did not download it.",
                                          from_fs_path(item.path()));
                        } else {
                            folder_files.push_back(name);
                        }
                    }
                } catch (const std::exception& error) {
                    failure = fmt::format("Failed to replace {}: {}", from_fs_path(folder.filename()), error.what());
                    return;
                }
                for (const fs::path& name : folder_files) {
                    const fs::path source = folder / name;
                    const fs::path target = game / relative_folder / name;
                    if (const std::optional<std::string> refusal = guard.refusal(target)) {
                        logger().warn("Refusing to install {}: {}.", from_fs_path(target), *refusal);
                        failure = fmt::format("Failed to replace {}: {}", from_fs_path(name), *refusal);
                        return;
                    }
                    try {
                        fs::create_directories(target.parent_path());
                        // A rename, or a copy beside the target renamed over it:
                        // the game file is always its old or its new content.
                        move_replacing(source, target);
                        logger().info("Replaced {} with staged file.", from_fs_path(target));
                        remember_installed_file(relative_folder / name);
                        std::lock_guard staged_guard(staged_mutex_);
                        staged_this_run_.erase(source.lexically_normal());
                    } catch (const std::exception& error) {
                        failure = fmt::format("Failed to replace {}: {}", from_fs_path(name), error.what());
                        return;
                    }
                }
            };
            // Depth first, each folder's subfolders in listing order.
            std::vector<fs::path> pending{fs::path()};
            while (!pending.empty() && failure.empty()) {
                const fs::path relative_folder = pending.back();
                pending.pop_back();
                std::vector<fs::path> subfolders;
                install_folder(relative_folder, subfolders);
                pending.insert(pending.end(), subfolders.rbegin(), subfolders.rend());
            }
        }
    }
    if (!failure.empty()) {
        logger().error("{}", failure);
        gui.show_error("Error", failure);
        return false;
    }
    return true;
}

void Patcher::cleanup_staging_area() {
    logger().info("Cleaning up the staging subfolder.");
    const std::string staging = staging_dir();
    try {
        if (fs::exists(to_fs_path(staging))) {
            logger().debug("Waiting for any active downloads to finish before cleanup.");
            std::this_thread::sleep_for(engine_timings().cleanup_pause);
            // Waits for an installation in progress to finish moving files.
            std::lock_guard install_guard(install_mutex_);
            fs::remove_all(to_fs_path(staging));
            {
                std::lock_guard staged_guard(staged_mutex_);
                staged_this_run_.clear();
            }
            logger().info("Staging subfolder cleaned up.");
        } else {
            logger().info("Staging subfolder does not exist: {}", staging);
        }
    } catch (const std::exception& error) {
        logger().error("Failed to clean up staging subfolder {}: {}", staging, error.what());
    }
}

void Patcher::clear_leftovers_of_earlier_runs() {
    {
        std::lock_guard staged_guard(staged_mutex_);
        staged_this_run_.clear();
    }
    const std::string staging = staging_dir();
    for (const std::string& folder : {staging, incoming_dir_for(host_platform(), staging)}) {
        std::error_code error;
        if (!fs::exists(to_fs_path(folder), error)) {
            continue;
        }
        logger().info("Removing {}, left by an earlier run that did not finish.", folder);
        fs::remove_all(to_fs_path(folder), error);
        if (error) {
            // Whatever stays is never installed: this run did not stage it.
            logger().error("Failed to remove {}: {}", folder, error.message());
        }
    }
    try {
        // The places a run writes beside a file through temporaries: the game
        // directory's folders and the configuration directory.
        (void)sweep_own_temporaries(to_fs_path(game_dir()), true);
        (void)sweep_own_temporaries(to_fs_path(get_config_dir()), false);
    } catch (const std::exception& error) {
        logger().error("Failed to remove temporary files of an earlier run: {}", error.what());
    }
}

void Patcher::update_first_use_or_repatch_files(ProgressSink& gui) {
    const SettingsMap repatch_all = settings.get("repatch_all");
    if (setting_equals(repatch_all, 0)) {
        logger().info("Skipping patching of files meant for Repatch All or first use.");
        return;
    }
    const std::string game_directory = game_dir();
    for (const std::string_view name_view : PATCH_ON_FIRST_USE_OR_REPATCH) {
        const std::string name(name_view);
        try {
            logger().info("Processing file: {}", name);
            const bool present = fs::exists(to_fs_path(join_path(host_platform(), game_directory, name)));
            if (!present || setting_equals(repatch_all, 1)) {
                logger().info("Updating {} during Repatch All or first use.", name);
                const std::optional<std::string> expected_hash = get_expected_hash(name);
                if (!expected_hash) {
                    logger().error("The file list has no entry for {}; it is not downloaded.", name);
                    continue;
                }
                // A failure is logged by the downloader; the run goes on.
                (void)download_to_staging({FileEntry{name, *expected_hash}}, cancel_event, gui);
            } else {
                logger().info("{} already exists, skipping.", name);
            }
        } catch (const std::exception& error) {
            logger().error("Failed to update {}: {}", name, error.what());
        }
    }
}

}  // namespace dorazo
