// The patch run and its cancellation: the order of the stages, what the
// player sees at each of them, and how a run ends.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/log.h"
#include "app/platform.h"
#include "app/safe_paths.h"
#include "app/settings.h"
#include "client/utils.h"
#include "patcher/file_identity.h"
#include "patcher/initial_hashes.h"
#include "patcher/mirrors.h"
#include "patcher/patcher.h"
#include "patcher/run_shares.h"

namespace dorazo {

namespace {

// How the stages of a run ended, for the final message.
enum class RunEnd {
    normally,   // "Completed" follows, unless the cancel flag is set
    cancelled,  // "Cancelled" was already shown
    failed,     // "Error" was already shown, after the failure's dialog
};

// The sink the stages report to: it passes everything on, and maps a
// stage's own 0 to 100 into the run's percentage for the part under way
// (run_percent), never below what the bar already shows. Run thread only,
// like the stages' reports; the downloads' lengths come from the download
// threads and only pass through.
class StageProgress final : public ProgressSink {
public:
    explicit StageProgress(ProgressSink& gui) : gui_(gui) {}

    // What the run knows it has to do; the parts' shares follow it.
    RunWork& work() { return work_; }

    // The part that reports from here, starting where the bar stands;
    // nullopt: the reports that follow move nothing (the first-use file's
    // download has no share of its own).
    void begin(std::optional<RunPart> part) {
        part_ = part;
        part_start_ = shown_;
    }
    // The part under way is done: the bar at its end.
    void end_part() {
        if (part_) {
            reach(run_percent(work_, *part_, 1.0, part_start_));
        }
    }
    // Moves the bar to `percent` of the whole run (not below where it is).
    void reach(double percent) {
        if (percent > shown_) {
            shown_ = percent;
            gui_.update_progress_bar(shown_);
        }
    }
    // The bar at 0 for a new run.
    void start() {
        shown_ = 0.0;
        gui_.update_progress_bar(0.0);
    }

    void update_progress_message(const std::string& message) override { gui_.update_progress_message(message); }
    void update_progress_bar(double progress) override {
        if (part_) {
            reach(run_percent(work_, *part_, progress / 100.0, part_start_));
        }
    }
    void show_error(const std::string& title, const std::string& message) override { gui_.show_error(title, message); }
    void enable_patch_button() override { gui_.enable_patch_button(); }
    void disable_patch_button() override { gui_.disable_patch_button(); }
    void enable_cancel_button() override { gui_.enable_cancel_button(); }
    void disable_cancel_button() override { gui_.disable_cancel_button(); }
    void update_download_progress(std::size_t files_done, std::size_t files_total, std::uint64_t bytes_done,
                                  std::optional<std::uint64_t> bytes_total) override {
        gui_.update_download_progress(files_done, files_total, bytes_done, bytes_total);
    }
    // From the download threads: the sink's own updates may be called from any thread.
    void update_download_length(unsigned slot, std::uint64_t bytes) override {
        gui_.update_download_length(slot, bytes);
    }
    void update_bytes_to_read(std::uint64_t bytes) override {
        if (part_ == RunPart::comparison) {
            work_.comparison_bytes = bytes;
        }
        gui_.update_bytes_to_read(bytes);
    }

private:
    ProgressSink& gui_;
    RunWork work_;
    std::optional<RunPart> part_;
    double part_start_ = 0.0;
    double shown_ = 0.0;
};

// What the first-use validation reads, the reference table's files present
// in `game`, and the downloads it foretells: the missing ones, each taken to
// weigh what the present ones weigh on average.
void plan_validation(const std::filesystem::path& game, RunWork& work) {
    std::uint64_t present = 0;
    std::size_t present_count = 0;
    std::size_t missing_count = 0;
    for (const InitialHash& row : initial_hashes()) {
        if (const std::optional<FileIdentity> identity = read_file_identity(game / to_fs_path(row.path))) {
            present += identity->size;
            ++present_count;
        } else {
            ++missing_count;
        }
    }
    work.validation_bytes = present;
    work.foreseen_download_bytes = present_count > 0 ? present / present_count * missing_count : 0;
}

// The bytes the downloads of `updates` fetch: a release statement gives
// every size; without one a changed file is taken to keep its size, and a
// missing one to weigh what the others weigh on average.
std::uint64_t download_bytes(const std::filesystem::path& game, const std::vector<FileEntry>& updates) {
    // A file of unknown size when no other size is known either.
    constexpr std::uint64_t ASSUMED_FILE_SIZE = 1024 * 1024;
    std::uint64_t known = 0;
    std::size_t known_count = 0;
    std::size_t unknown_count = 0;
    for (const FileEntry& entry : updates) {
        if (entry.expected_size) {
            known += *entry.expected_size;
            ++known_count;
        } else if (const std::optional<FileIdentity> identity = read_file_identity(path_below(game, entry.path))) {
            known += identity->size;
            ++known_count;
        } else {
            ++unknown_count;
        }
    }
    const std::uint64_t average = known_count > 0 ? known / known_count : ASSUMED_FILE_SIZE;
    return known + average * unknown_count;
}

// A switch read as a truth value under the settings lock, with the value a
// missing key stands for: `first_use` is true for a player who never ran the
// patcher, `auto_split` false.
bool read_switch(const Settings& settings, std::string_view key, bool when_absent) {
    std::lock_guard guard(settings.mutex());
    const auto& map = settings.map();
    const auto found = map.find(key);
    if (found == map.end()) {
        return when_absent;
    }
    return setting_is_true(*found);
}

// The failure handling around the stages: logged, shown, and "Error" as the
// progress message. No lock is held here.
void report_run_failure(ProgressSink& gui, const std::string& error) {
    logger().error("An error occurred during the patching process: {}", error);
    gui.show_error("Error", "An error occurred: " + error);
    gui.update_progress_message("Error");
}

// What a stage tells the run: nullopt to go on with the next stage, or how
// the run ends here.
using StageEnd = std::optional<RunEnd>;
constexpr StageEnd NEXT_STAGE = std::nullopt;

// A stage the cancel flag ends: logged, and "Cancelled" as the progress message.
StageEnd cancelled(ProgressSink& gui, const std::string& log_line) {
    logger().info("{}", log_line);
    gui.update_progress_message("Cancelled");
    return RunEnd::cancelled;
}

// A stage that fails: logged, its dialog shown (nullopt: the stage showed its
// own), and "Error" as the progress message.
StageEnd failed(ProgressSink& gui, const std::string& log_line, const std::optional<std::string>& dialog) {
    logger().error("{}", log_line);
    if (dialog) {
        gui.show_error("Error", *dialog);
    }
    gui.update_progress_message("Error");
    return RunEnd::failed;
}

}  // namespace

// One patch run: how it starts, its stages in their order with what one stage
// hands the next, and how it ends. Lives for one call of run_patching_process,
// on its worker thread; what the Patcher keeps for the run is cleared when it
// goes.
class Patcher::PatchRun {
public:
    PatchRun(Patcher& patcher, ProgressSink& gui, long long log_split_size_mb)
        : patcher_(patcher),
          gui_(gui),
          progress_(gui),
          log_split_size_mb_(log_split_size_mb) {}
    PatchRun(const PatchRun&) = delete;
    PatchRun& operator=(const PatchRun&) = delete;
    ~PatchRun() {
        patcher_.run_game_dir_.reset();
        patcher_.full_check_since_ns_.reset();
        patcher_.run_mirrors_.reset();
        patcher_.list_mirror_.reset();
    }

    // Takes the game directory for the run, clears the cancel flag and sets
    // the bar and the buttons for a run.
    void begin() {
        logger().debug("Starting patching process.");
        // The run works in the directory chosen when it starts; a directory
        // picked with Browse meanwhile takes effect with the next run.
        // A relative directory is made absolute here, before any stage
        // compares or joins paths with it.
        patcher_.run_game_dir_ = absolute_folder(patcher_.everquest_dir());
        patcher_.full_check_since_ns_.reset();
        // Every mirror is asked afresh: one set aside in the last run may serve again.
        patcher_.run_mirrors_.reset();
        patcher_.list_mirror_.reset();
        patcher_.cancel_event.clear();
        // The bar is the run's own from here: no stage has done anything yet.
        progress_.start();
        gui_.disable_patch_button();
        gui_.enable_cancel_button();
    }

    // The stages, with the failures that escape them logged and shown.
    RunEnd run_stages() {
        try {
            return stages();
        } catch (const std::exception& error) {
            report_run_failure(gui_, error.what());
        } catch (...) {
            report_run_failure(gui_, "unknown error");
        }
        return RunEnd::failed;
    }

    // Sets the buttons back and shows the final message: only a cancellation
    // ends "Cancelled"; a failure's "Error" stays; a run whose upkeep failed
    // shows what failed and ends "Completed with an error: ...".
    RunResult finish(RunEnd end) {
        const bool upkeep_failed =
            end == RunEnd::normally && !patcher_.cancel_event.is_set() && !upkeep_failures_.empty();
        if (end == RunEnd::normally && !patcher_.cancel_event.is_set()) {
            progress_.reach(100.0);
        }
        if (upkeep_failed) {
            // Everything else was done; the player still has to act (a
            // read-only eqhost.txt leaves the client on the wrong server).
            gui_.show_error("Error", fmt::format("{}", fmt::join(upkeep_failures_, "\n\n")));
        }
        gui_.enable_patch_button();
        gui_.disable_cancel_button();
        if (patcher_.cancel_event.is_set()) {
            gui_.update_progress_message("Cancelled");
            return RunResult::cancelled;
        }
        if (upkeep_failed) {
            gui_.update_progress_message(fmt::format("Completed with {}: {}",
                                                     upkeep_failures_.size() == 1 ? "an error" : "errors",
                                                     fmt::join(upkeep_failures_, "; ")));
            return RunResult::failed;
        }
        if (end == RunEnd::normally) {
            gui_.update_progress_message("Completed");
            return RunResult::completed;
        }
        return end == RunEnd::cancelled ? RunResult::cancelled : RunResult::failed;
    }

private:
    // Runs the stages until one ends the run; how it ended.
    RunEnd stages() {
        using Stage = StageEnd (PatchRun::*)();
        for (const Stage stage : {
                 &PatchRun::stop_if_cancelled_before_start,
                 &PatchRun::clear_leftovers,
                 &PatchRun::validate_on_first_use,
                 &PatchRun::fetch_file_list,
                 &PatchRun::switch_seasonal_files,
                 &PatchRun::configure_client,
                 &PatchRun::stage_first_use_files,
                 &PatchRun::compare_with_file_list,
                 &PatchRun::download_and_install,
                 &PatchRun::stop_if_cancelled_before_upkeep,
                 &PatchRun::clean_up_staging,
                 &PatchRun::archive_retired_files,
                 &PatchRun::save_the_settings,
                 &PatchRun::split_chat_logs,
                 &PatchRun::launch_game,
             }) {
            if (const StageEnd end = (this->*stage)()) {
                return *end;
            }
        }
        return RunEnd::normally;
    }

    StageEnd stop_if_cancelled_before_start() {
        if (patcher_.cancel_event.is_set()) {
            return cancelled(progress_, "Patch process canceled before starting.");
        }
        return NEXT_STAGE;
    }

    // Only what this run stages and verifies is installed; an interrupted
    // run's staged files and temporaries go first.
    StageEnd clear_leftovers() {
        patcher_.clear_leftovers_of_earlier_runs();
        return NEXT_STAGE;
    }

    StageEnd validate_on_first_use() {
        const bool first_use = read_switch(patcher_.settings, FIRST_USE_KEY, true);
        // A first use (Fresh Start) and a full check read every byte: the
        // comparison trusts no digest read before this run.
        if (first_use || patcher_.full_check) {
            patcher_.full_check_since_ns_ = file_clock_now_ns();
        }
        if (first_use) {
            progress_.update_progress_message("Validating initial game files...");
            plan_validation(patcher_.game_dir(), progress_.work());
            progress_.begin(RunPart::validation);
            // The outcome is only logged: it does not change what the run does.
            static_cast<void>(patcher_.validate_initial_files(progress_));
            progress_.end_part();
            patcher_.settings.set(FIRST_USE_KEY, false);
            save_settings(patcher_.settings, patcher_.config_dir);
        }
        return NEXT_STAGE;
    }

    StageEnd fetch_file_list() {
        progress_.update_progress_message("Preparing Files");
        progress_.begin(RunPart::file_list);
        if (patcher_.get_latest_file_list()) {
            progress_.end_part();
            return NEXT_STAGE;
        }
        if (patcher_.cancel_event.is_set()) {
            return cancelled(progress_, "Patch process was cancelled while fetching the file list.");
        }
        // A build with the operator's key says why: a refused release is not
        // a server that could not be reached.
        const std::optional<std::string>& why = patcher_.file_list_failure_;
        return failed(progress_, "Failed to download the latest file list.",
                      why ? "Failed to download the file list.\n\n" + *why
                          : std::string("Failed to download the file list."));
    }

    StageEnd switch_seasonal_files() {
        logger().debug("Updating seasonal files.");
        patcher_.update_season_files();
        return NEXT_STAGE;
    }

    StageEnd configure_client() {
        logger().debug("Configuring eqhost.txt and eqclient.ini.");
        const std::filesystem::path game = patcher_.game_dir();
        // A file the run cannot write stops nothing else; the run ends saying so.
        for (std::optional<std::string> failure :
             {configure_eqhost(game / "eqhost.txt", patcher_.settings.get(USE_EQEMU_KEY)),
              configure_eqclient(game / "eqclient.ini", patcher_.settings.get(ENABLE_SOUND_KEY))}) {
            if (failure) {
                upkeep_failures_.push_back(std::move(*failure));
            }
        }
        return NEXT_STAGE;
    }

    StageEnd stage_first_use_files() {
        logger().debug("Updating first-use or repatch files.");
        // The first-use file's download has no share of its own.
        progress_.begin(std::nullopt);
        patcher_.update_first_use_or_repatch_files(progress_);
        return NEXT_STAGE;
    }

    // The update list: the missing files followed by the changed ones.
    StageEnd compare_with_file_list() {
        logger().debug("Validating file status.");
        progress_.begin(RunPart::comparison);
        FileStatus status = patcher_.check_file_status(progress_);
        if (patcher_.cancel_event.is_set()) {
            return cancelled(progress_,
                             "Patch process was cancelled during the comparison. Skipping post-patch actions.");
        }
        if (status.failure) {
            // Nothing was checked: the run must not end as if nothing needed
            // updating. It ends as a failure escaping a stage would.
            report_run_failure(progress_, *status.failure);
            return RunEnd::failed;
        }
        updates_ = std::move(status.missing);
        updates_.insert(updates_.end(), status.changed.begin(), status.changed.end());
        progress_.work().download_bytes = download_bytes(patcher_.game_dir(), updates_);
        progress_.end_part();
        return NEXT_STAGE;
    }

    StageEnd download_and_install() {
        if (updates_.empty()) {
            logger().info("No files to update. Patch process is complete.");
            return NEXT_STAGE;
        }
        progress_.update_progress_message("Downloading files to staging area...");
        progress_.begin(RunPart::downloads);
        const std::vector<std::string> failed_paths =
            patcher_.download_to_staging(updates_, patcher_.cancel_event, progress_);
        if (patcher_.cancel_event.is_set()) {
            return cancelled(progress_, "Patch process was cancelled during download. Skipping post-patch actions.");
        }
        if (!failed_paths.empty()) {
            const std::string message = "Failed to download some files: " + format_path_list(failed_paths);
            return failed(progress_, message, message);
        }
        progress_.update_progress_message("Replacing game files...");
        progress_.begin(RunPart::installation);
        if (!patcher_.replace_game_files(progress_)) {
            return failed(progress_, "Failed to replace game files.", std::nullopt);
        }
        progress_.end_part();
        return NEXT_STAGE;
    }

    // A cancellation since the last point the run looked skips the upkeep;
    // the final message says "Cancelled".
    StageEnd stop_if_cancelled_before_upkeep() {
        if (patcher_.cancel_event.is_set()) {
            return RunEnd::cancelled;
        }
        return NEXT_STAGE;
    }

    StageEnd clean_up_staging() {
        progress_.update_progress_message("Cleaning Up");
        progress_.begin(RunPart::upkeep);
        patcher_.cleanup_staging_area();
        return NEXT_STAGE;
    }

    StageEnd archive_retired_files() {
        progress_.update_progress_message("Archiving Files");
        archive_files(patcher_.game_dir(), patcher_.config_dir, patcher_.retired_list_addresses(),
                      patcher_.expected_retired_list(), patcher_.list_requests());
        return NEXT_STAGE;
    }

    StageEnd save_the_settings() {
        save_settings(patcher_.settings, patcher_.config_dir);
        return NEXT_STAGE;
    }

    StageEnd split_chat_logs() {
        if (read_switch(patcher_.settings, AUTO_SPLIT_KEY, false)) {
            progress_.update_progress_message("Splitting Logs");
            split_logs(patcher_.game_dir(), log_split_size_mb_);
        }
        return NEXT_STAGE;
    }

    // A failed launch is shown, and the run still ends "Completed": everything
    // else was done.
    StageEnd launch_game() {
        // A cancellation during the upkeep (the window closed, say) must not
        // start the game the player no longer waits for.
        if (setting_equals(patcher_.settings.get(RUN_AFTER_PATCH_KEY), 1) && !patcher_.cancel_event.is_set()) {
            progress_.update_progress_message("Launching Game");
            if (!patcher_.run_eqgame_with_patchme()) {
                progress_.show_error("Error", "Failed to launch eqgame.exe.");
            }
        }
        return NEXT_STAGE;
    }

    Patcher& patcher_;
    ProgressSink& gui_;
    StageProgress progress_;
    const long long log_split_size_mb_;
    std::vector<FileEntry> updates_;
    // What the client upkeep could not do, already logged: the run goes on
    // and ends "Completed with an error" naming it.
    std::vector<std::string> upkeep_failures_;
};

RunResult Patcher::run_patching_process(ProgressSink& gui, long long log_split_size_mb) {
    PatchRun run(*this, gui, log_split_size_mb);
    try {
        run.begin();
        return run.finish(run.run_stages());
    } catch (const std::exception& error) {
        // Only a failing progress sink gets here; the run must not take the
        // worker thread down with it.
        logger().error("The patch run could not finish reporting: {}", error.what());
    } catch (...) {
        logger().error("The patch run could not finish reporting: unknown error");
    }
    return RunResult::failed;
}

void Patcher::cancel_action(ProgressSink& gui) {
    try {
        logger().info("Canceling the patch process.");
        cancel_event.set();
        gui.disable_cancel_button();
        // Runs on the caller's thread (the window's cancel thread, the command
        // line's interrupt watch); it waits for an installation in progress,
        // so the two never work on the same files at once.
        cleanup_staging_area();
        logger().info("Cancellation process completed.");
        gui.enable_patch_button();
        gui.update_progress_message("Patch process canceled.");
    } catch (const std::exception& error) {
        logger().error("Cancellation could not finish: {}", error.what());
    }
}

}  // namespace dorazo
