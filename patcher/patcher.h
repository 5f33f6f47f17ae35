#pragma once
// The patch engine's one object: the game directory, the configuration
// directory, the settings map, the file list's address handed in by start-up,
// and the cancel flag. Every
// engine operation is a method of it; each lives in its own source file
// (file_list.cpp, download_pool.cpp with download.cpp, installation.cpp,
// staging.cpp, validation.cpp, season_files.cpp, launch.cpp, run.cpp).

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/csv.h"
#include "app/endpoints.h"
#include "app/http_client.h"
#include "app/release_statement.h"
#include "app/retry_policy.h"
#include "app/settings.h"
#include "app/signature.h"
#include "client/season.h"
#include "patcher/cancel_event.h"
#include "patcher/digest_cache.h"
#include "patcher/engine_timings.h"
#include "patcher/progress_sink.h"

namespace dorazo {

class MirrorSet;

// A file to fetch: its relative path as the server lists it (white space
// removed) and its expected digest (uppercase). A build with the operator's
// key also knows its size and SHA-256 (lowercase hex) from the release
// statement, and a download must match all three.
struct FileEntry {
    std::string path;
    std::string expected_hash;
    std::optional<std::uint64_t> expected_size = std::nullopt;
    std::optional<std::string> expected_sha256 = std::nullopt;
    // The block index the release statement pins for a large file.
    std::optional<PinnedBlockIndex> block_index = std::nullopt;
    friend bool operator==(const FileEntry&, const FileEntry&) = default;
};

// The missing and the changed files, each in the order of the file list.
// A check that failed has both lists empty and says why in `failure`: the run
// must not take it for a client that needs nothing. A check the cancel flag
// stopped has both lists empty too; the run looks at the flag.
struct FileStatus {
    std::vector<FileEntry> missing;
    std::vector<FileEntry> changed;
    std::optional<std::string> failure;
};

// How a patch run ended, as its final message says: "Completed" (nothing
// failed), "Cancelled" (only a cancellation) or "Error" (anything failed);
// failed too after "Completed with an error: ..." (only the client upkeep,
// such as a read-only eqhost.txt, failed: the rest of the run was done).
enum class RunResult { completed, cancelled, failed };

class Patcher {
public:
    // Normalises and keeps the game directory, keeps the settings map by
    // reference, the file list's address and the configuration directory
    // (found by the front end's start-up; a test's own folder), and logs its
    // construction.
    Patcher(const std::filesystem::path& everquest_dir, Settings& settings, std::string csv_filepath,
            std::filesystem::path config_dir);
    Patcher(const Patcher&) = delete;
    Patcher& operator=(const Patcher&) = delete;

    // The game directory (under the settings lock). UI thread sets it; a run
    // reads it once at its start.
    [[nodiscard]] std::filesystem::path everquest_dir() const;
    // Stores the directory in normal form (under the settings lock).
    void set_everquest_dir(const std::filesystem::path& directory);

    // The patch run, on a worker thread; nothing escapes it. Returns how it
    // ended, as its final message said.
    RunResult run_patching_process(ProgressSink& gui, long long log_split_size_mb);
    // Cancel: sets the cancel flag and clears the staging folder, waiting for
    // an installation in progress. Never on the UI thread or the run thread:
    // the window calls it on a thread of its own, the command line on its
    // interrupt watch's thread.
    void cancel_action(ProgressSink& gui);

    // File list and verification. With the operator's key, the release
    // statement comes first and the list must be the one it names; the bytes
    // checked are kept for the comparison and the digest lookup of this run.
    [[nodiscard]] bool get_latest_file_list();
    [[nodiscard]] FileStatus check_file_status(ProgressSink& gui);
    [[nodiscard]] std::optional<std::string> get_expected_hash(const std::string& relative_path);

    // What the retired-file list must be: nothing for a build without a key;
    // with one, the SHA-256 and size the release statement accepted by this
    // run's get_latest_file_list gives (throws std::runtime_error when no
    // statement was accepted). Patch worker thread.
    [[nodiscard]] std::optional<ReleasedFile> expected_retired_list() const;

    // Staging download and installation.
    [[nodiscard]] std::vector<std::string> download_to_staging(const std::vector<FileEntry>& files,
                                                               CancelEvent& cancel_event, ProgressSink& gui);
    [[nodiscard]] bool replace_game_files(ProgressSink& gui);
    void cleanup_staging_area();
    void update_first_use_or_repatch_files(ProgressSink& gui);
    // At the start of a run, on its worker thread: removes whatever an earlier
    // run left in the staging folder and the folder of in-flight downloads
    // (nothing a run did not stage and verify itself is ever installed) and
    // sweeps the temporaries an interrupted run left in the game directory and
    // the configuration directory. Failures are logged; nothing escapes.
    void clear_leftovers_of_earlier_runs();
    // Once per run, at its first download call (the current file list is then
    // in place): hashes each file an earlier run left staged, keeps it when
    // its digest is the list's digest for its path (a download of it then
    // takes it as staged and verified by this run), and removes the rest.
    // Run thread.
    void sort_staged_leftovers();
    // Whether `entry` is staged already by a kept file of an earlier run with
    // its digest: the download pool then does not fetch it. Any thread.
    [[nodiscard]] bool is_kept_leftover(const FileEntry& entry);

    // First-run validation against the built-in reference table.
    [[nodiscard]] std::vector<std::string> validate_initial_files(ProgressSink& gui);

    // Starts eqgame.exe patchme (through wine on Linux and macOS).
    [[nodiscard]] bool run_eqgame_with_patchme();

    // Copies today's seasonal zone files onto their plain names.
    void update_season_files();

    // The staging folder: the configuration directory's "staging".
    [[nodiscard]] std::filesystem::path staging_dir() const;
    // The local copy of the file list in the configuration directory.
    [[nodiscard]] std::filesystem::path local_file_list_path() const;

    Settings& settings;
    const std::string csv_filepath;
    // Where the patcher keeps its state: settings.json, the file list, the
    // staging folder, the digest cache, the last release accepted. Nothing
    // below the front ends looks it up anywhere else.
    const std::filesystem::path config_dir;
    CancelEvent cancel_event;
    // The servers of the game files and the retired-file list (and, for the
    // window, of the site checks): start-up's, replaced before a run by tools
    // and tests.
    Endpoints endpoints = configured_endpoints();
    // The operator's public keys (their uncompressed points), one of which
    // must have signed the release statement: the build's; replaced before a
    // run by tools and tests (one point converts). nullopt: releases are
    // taken unchecked.
    std::optional<ListPublicKeys> list_public_key = list_public_key_in_force();
    // The time limits and pauses of the downloads and the clean-up: the
    // defaults from construction; tests replace them before a run, never
    // while one is going on.
    EngineTimings timings;
    // Game files are asked for with their digest in the address, so that no
    // cache on the way can answer with an old copy; tests turn it off to show
    // that a cache would. Set between runs.
    bool digest_in_game_file_addresses = true;
    // Asked on the run thread before the lists are fetched from a mirror,
    // with the mirror's base address: a reason passes the mirror over (it is
    // set aside for the run, and the next one is asked); nullopt takes it.
    // Empty: every mirror that answers is taken. Set between runs.
    std::function<std::optional<std::string>(const std::string& mirror_url)> pass_over_mirror;
    // While set, a run's comparison reads every listed file rather than
    // trusting the digest cache (a first-use run always does). Set between runs.
    bool full_check = false;
    // Threads that hash the files of the comparison and the first-run
    // validation; 0: the hardware threads, at least 2. Results are consumed in
    // list order, so logs and progress do not depend on it.
    std::size_t hashing_threads = 0;
    // Today's local month and day as the seasonal switch sees it: the clock,
    // or a fixed date a test hands in. Set before a run, read by its thread.
    std::function<MonthDay()> today = today_month_day;

private:
    // One run of run_patching_process: its stages in their order (run.cpp).
    class PatchRun;
    // One comparison of check_file_status: classify, hash, compare (file_list.cpp).
    class Comparison;

    // Fetches the release statement beside the file list, checks its
    // signature and holds it against the last release accepted, which it
    // then records. Throws std::runtime_error saying why it is refused.
    // `another_source`: another mirror follows this one.
    [[nodiscard]] ReleaseStatement accept_release_statement(HttpClient& client, const ListRequests& requests,
                                                            const std::string& list_address, bool another_source);
    // Fetches the file list from `address` (with the operator's key, after
    // the release statement beside it) and keeps it, checked, for this run.
    // Throws what went wrong; the local copy stays whole.
    void fetch_checked_file_list(const std::string& address, const ListRequests& requests, bool another_source);
    // How this run asks for its lists: the timings' limits and minimum speed,
    // the cancel flag, and their pauses between attempts.
    [[nodiscard]] ListRequests list_requests();
    // The rows of the file list this run checked (the local copy for a build
    // without a key when no list was fetched in this Patcher's life). Throws.
    [[nodiscard]] std::vector<CsvRecord> file_list_rows() const;
    // A file entry with what the accepted release statement says of its path.
    [[nodiscard]] FileEntry file_entry(std::string path, std::string expected_hash) const;

    // Set by get_latest_file_list, read by the later stages; the run's worker
    // thread only. The bytes of the file list as checked, and the statement
    // they were checked against (with its files by path).
    std::optional<std::string> checked_file_list_;
    std::optional<ReleaseStatement> release_;
    std::map<std::string, ReleasedFile, std::less<>> released_files_;
    // Why get_latest_file_list failed in a build with the operator's key (a
    // release refused, mostly): the error dialog names it.
    std::optional<std::string> file_list_failure_;

    // The directory the stages work in, always absolute: the one the current
    // run took at its start, or the current everquest_dir outside a run.
    [[nodiscard]] std::filesystem::path game_dir() const;
    // The mirrors a download call uses: the run's, as the list stage and
    // earlier downloads left them, when they are still the endpoints'
    // mirrors; otherwise fresh ones (kept for the rest of a run). Run thread.
    [[nodiscard]] std::shared_ptr<MirrorSet> mirrors_for_downloads();
    // Where the retired-file list is fetched from, in order: the mirror that
    // served the file list, then the other healthy mirrors; the endpoints'
    // address when the file list came from an address of its own. Run thread.
    [[nodiscard]] std::vector<std::string> retired_list_addresses() const;

    std::filesystem::path everquest_dir_;                // guarded by settings.mutex()
    std::optional<std::filesystem::path> run_game_dir_;  // set and read by the run's worker thread only
    std::mutex install_mutex_;  // held while staged files move into the game directory
    // The download calls under way: a clean-up waits for them to end (at most
    // timings.cleanup_pause) before it removes the folder they write to.
    std::mutex downloads_mutex_;
    std::condition_variable downloads_ended_;
    int downloads_under_way_ = 0;
    void count_download_call(int change);
    std::mutex staged_mutex_;
    // The staged files that downloads of this run verified: the only ones the
    // installation moves. Guarded by staged_mutex_.
    std::set<std::filesystem::path> staged_this_run_;
    // Staged files of an earlier run this run verified, with what they were
    // found to match: the list's digest and, in a build with the operator's
    // key, the statement's size and SHA-256. Guarded by staged_mutex_.
    std::map<std::filesystem::path, FileEntry> kept_leftovers_;
    bool leftovers_sorted_ = false;  // run thread only

    // The patch server's mirrors during a run, with those set aside, and the
    // one the file list came from (nullopt: from csv_filepath, no mirror's
    // list). Set by the list stage and the downloads, cleared when a run
    // starts and ends. Run thread only.
    std::shared_ptr<MirrorSet> run_mirrors_;
    std::optional<std::size_t> list_mirror_;

    // Set at the start of a run that checks every byte (first use, or
    // full_check): the comparison then trusts only digests read since. Run
    // thread only.
    std::optional<std::int64_t> full_check_since_ns_;
};

// The failed list as messages show it: ['a', 'b\\c'] (a path holding a single
// quote in double quotes, backslashes doubled, [] when empty).
[[nodiscard]] std::string format_path_list(const std::vector<std::string>& paths);

}  // namespace dorazo
