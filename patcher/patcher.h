#pragma once
// The patch engine's one object: the game directory, the settings map, the
// two server addresses handed in by start-up, and the cancel flag. Every
// engine operation is a method of it; each lives in its own source file
// (file_list.cpp, staging.cpp, validation.cpp, launch.cpp, run.cpp, and the
// seasonal switch in client/season.cpp).

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/endpoints.h"
#include "app/settings.h"
#include "app/signature.h"
#include "client/season.h"
#include "patcher/cancel_event.h"
#include "patcher/digest_cache.h"
#include "patcher/engine_timings.h"
#include "patcher/progress_sink.h"

namespace dorazo {

// A file to fetch: its relative path as the server lists it (white space
// removed) and its expected digest (uppercase).
struct FileEntry {
    std::string path;
    std::string expected_hash;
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
// failed), "Cancelled" (only a cancellation) or "Error" (anything failed).
enum class RunResult { completed, cancelled, failed };

class Patcher {
public:
    // Normalises and keeps the game directory, keeps the settings map by
    // reference and the two addresses, and logs its construction.
    Patcher(const std::string& everquest_dir, Settings& settings, std::string update_url, std::string csv_filepath);
    Patcher(const Patcher&) = delete;
    Patcher& operator=(const Patcher&) = delete;

    // The game directory (under the settings lock). UI thread sets it; a run
    // reads it once at its start.
    [[nodiscard]] std::string everquest_dir() const;
    // Stores the directory in normalised form (under the settings lock).
    void set_everquest_dir(const std::string& directory);

    // The patch run, on a worker thread; nothing escapes it. Returns how it
    // ended, as its final message said.
    RunResult run_patching_process(ProgressSink& gui, long long log_split_size_mb);
    // Cancel, on the UI thread.
    void cancel_action(ProgressSink& gui);

    // File list and verification.
    [[nodiscard]] bool get_latest_file_list();
    [[nodiscard]] FileStatus check_file_status(ProgressSink& gui);
    [[nodiscard]] std::optional<std::string> get_expected_hash(const std::string& relative_path);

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
    [[nodiscard]] std::string staging_dir() const;
    // The local copy of the file list in the configuration directory.
    [[nodiscard]] std::string local_file_list_path() const;

    Settings& settings;
    const std::string update_url;
    const std::string csv_filepath;
    CancelEvent cancel_event;
    // The servers of the game files and the retired-file list (and, for the
    // window, of the site checks): start-up's, replaced before a run by tools
    // and tests.
    Endpoints endpoints = configured_endpoints();
    // The operator's public key the file list and the retired-file list must
    // be signed with (the build's); replaced before a run by tools and tests.
    // nullopt: lists are taken unverified.
    std::optional<std::string> list_public_key = list_public_key_in_force();
    // The time limits and pauses of the downloads and the clean-up: the
    // defaults from construction; tests replace them before a run, never
    // while one is going on.
    EngineTimings timings;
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
    // The directory the stages work in, always absolute: the one the current
    // run took at its start, or the current everquest_dir outside a run.
    [[nodiscard]] std::string game_dir() const;

    std::string everquest_dir_;               // guarded by settings.mutex()
    std::optional<std::string> run_dir_;      // set and read by the run's worker thread only
    std::mutex install_mutex_;                // held while staged files move into the game directory
    std::mutex staged_mutex_;
    // The staged files that downloads of this run verified: the only ones the
    // installation moves. Guarded by staged_mutex_.
    std::set<std::filesystem::path> staged_this_run_;
    // Staged files of an earlier run this run verified, with their digest.
    // Guarded by staged_mutex_.
    std::map<std::filesystem::path, std::string> kept_leftovers_;
    bool leftovers_sorted_ = false;  // run thread only

    // Set at the start of a run that checks every byte (first use, or
    // full_check): the comparison then trusts only digests read since. Run
    // thread only.
    std::optional<std::int64_t> full_check_since_ns_;
};

// `directory` made absolute against the current directory and normalised
// ("." and "sub/dir" too); unchanged when it is absolute or empty. The stages
// compare and join real paths, so a relative game directory never reaches them.
[[nodiscard]] std::string absolute_directory(const std::string& directory);

// The failed list as messages show it: ['a', 'b\\c'] (a path holding a single
// quote in double quotes, backslashes doubled, [] when empty).
[[nodiscard]] std::string format_path_list(const std::vector<std::string>& paths);

}  // namespace dorazo
