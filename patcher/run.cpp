// The patch run and its cancellation: the order of the stages, what the
// player sees at each of them, and how a run ends.
#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/log.h"
#include "app/platform.h"
#include "app/settings.h"
#include "client/utils.h"
#include "patcher/file_identity.h"
#include "patcher/mirrors.h"
#include "patcher/patcher.h"

namespace dorazo {

namespace {

// How the stages of a run ended, for the final message.
enum class RunEnd {
    normally,   // "Completed" follows, unless the cancel flag is set
    cancelled,  // "Cancelled" was already shown
    failed,     // "Error" was already shown, after the failure's dialog
};

// The progress bar's parts of a run, in percent: each stage fills its own
// share, so the bar never shows 100 before the work is done and never moves
// back within a run. The first-run validation and a full check read the whole
// client; a daily comparison mostly answers from the digest cache.
constexpr double VALIDATION_END = 35.0;
constexpr double DAILY_COMPARISON_SHARE = 20.0;
constexpr double FULL_COMPARISON_SHARE = 40.0;
constexpr double DOWNLOADS_END = 95.0;
constexpr double INSTALLATION_END = 97.0;
constexpr double RUN_END = 100.0;

// The sink the stages report to: it passes everything on, and maps a stage's
// own 0 to 100 into the stage's share of the bar, never below what the bar
// already shows. Run thread only, like the stages' reports.
class StageProgress final : public ProgressSink {
public:
    explicit StageProgress(ProgressSink& gui) : gui_(gui) {}

    // The stages that follow fill the bar from `from` to `to`.
    void stage(double from, double to) {
        from_ = from;
        to_ = to;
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
        reach(from_ + (to_ - from_) * std::clamp(progress, 0.0, 100.0) / 100.0);
    }
    void show_error(const std::string& title, const std::string& message) override { gui_.show_error(title, message); }
    void enable_patch_button() override { gui_.enable_patch_button(); }
    void disable_patch_button() override { gui_.disable_patch_button(); }
    void enable_cancel_button() override { gui_.enable_cancel_button(); }
    void disable_cancel_button() override { gui_.disable_cancel_button(); }
    void update_download_progress(std::size_t files_done, std::size_t files_total, std::uint64_t bytes_done) override {
        gui_.update_download_progress(files_done, files_total, bytes_done);
    }

private:
    ProgressSink& gui_;
    double from_ = 0.0;
    double to_ = 0.0;
    double shown_ = 0.0;
};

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

// A stage that failed and said so in its dialog ends the run with "Error".
RunEnd failed_after_dialog(ProgressSink& gui) {
    gui.update_progress_message("Error");
    return RunEnd::failed;
}

}  // namespace

RunResult Patcher::run_patching_process(ProgressSink& gui, long long log_split_size_mb) {
    StageProgress progress(gui);
    // The stages in their order. Each returns how the run ended; failures the
    // stages do not catch themselves escape to the handling below.
    const auto run_stages = [this, &progress, log_split_size_mb](const std::string& directory) {
        if (cancel_event.is_set()) {
            logger().info("Patch process canceled before starting.");
            progress.update_progress_message("Cancelled");
            return RunEnd::cancelled;
        }

        // Only what this run stages and verifies is installed; an interrupted
        // run's staged files and temporaries go first.
        clear_leftovers_of_earlier_runs();

        double comparison_start = 0.0;
        const bool first_use = read_switch(settings, FIRST_USE_KEY, true);
        // A first use (Fresh Start) and a full check read every byte: the
        // comparison trusts no digest read before this run.
        if (first_use || full_check) {
            full_check_since_ns_ = file_clock_now_ns();
        }
        if (first_use) {
            progress.update_progress_message("Validating initial game files...");
            progress.stage(0.0, VALIDATION_END);
            // The outcome is only logged: it does not change what the run does.
            static_cast<void>(validate_initial_files(progress));
            settings.set(FIRST_USE_KEY, false);
            save_settings(settings);
            comparison_start = VALIDATION_END;
        }
        // The first-use file's download has no share of its own.
        progress.stage(comparison_start, comparison_start);

        progress.update_progress_message("Preparing Files");
        if (!get_latest_file_list()) {
            logger().error("Failed to download the latest file list.");
            // A build with the operator's key says why: a refused release
            // is not a server that could not be reached.
            progress.show_error("Error", file_list_failure_
                                             ? "Failed to download the file list.\n\n" + *file_list_failure_
                                             : std::string("Failed to download the file list."));
            return failed_after_dialog(progress);
        }

        logger().debug("Updating seasonal files.");
        update_season_files();

        logger().debug("Configuring eqhost.txt and eqclient.ini.");
        configure_eqhost(join_path(host_platform(), directory, "eqhost.txt"), settings.get(USE_EQEMU_KEY));
        configure_eqclient(join_path(host_platform(), directory, "eqclient.ini"), settings.get(ENABLE_SOUND_KEY));

        logger().debug("Updating first-use or repatch files.");
        update_first_use_or_repatch_files(progress);

        logger().debug("Validating file status.");
        const double comparison_end =
            comparison_start + (full_check_since_ns_ ? FULL_COMPARISON_SHARE : DAILY_COMPARISON_SHARE);
        progress.stage(comparison_start, comparison_end);
        FileStatus status = check_file_status(progress);
        if (cancel_event.is_set()) {
            logger().info("Patch process was cancelled during the comparison. Skipping post-patch actions.");
            progress.update_progress_message("Cancelled");
            return RunEnd::cancelled;
        }
        if (status.failure) {
            // Nothing was checked: the run must not end as if nothing needed updating.
            throw std::runtime_error(*status.failure);
        }
        std::vector<FileEntry> updates = std::move(status.missing);
        updates.insert(updates.end(), status.changed.begin(), status.changed.end());

        if (!updates.empty()) {
            progress.update_progress_message("Downloading files to staging area...");
            progress.stage(comparison_end, DOWNLOADS_END);
            const std::vector<std::string> failed = download_to_staging(updates, cancel_event, progress);
            if (cancel_event.is_set()) {
                logger().info("Patch process was cancelled during download. Skipping post-patch actions.");
                progress.update_progress_message("Cancelled");
                return RunEnd::cancelled;
            }
            if (!failed.empty()) {
                const std::string message = "Failed to download some files: " + format_path_list(failed);
                logger().error("{}", message);
                progress.show_error("Error", message);
                return failed_after_dialog(progress);
            }
            progress.update_progress_message("Replacing game files...");
            if (!replace_game_files(progress)) {
                logger().error("Failed to replace game files.");
                return failed_after_dialog(progress);
            }
            progress.reach(INSTALLATION_END);
        } else {
            logger().info("No files to update. Patch process is complete.");
        }

        if (cancel_event.is_set()) {
            return RunEnd::cancelled;
        }
        progress.update_progress_message("Cleaning Up");
        cleanup_staging_area();
        progress.update_progress_message("Archiving Files");
        archive_files(directory, retired_list_addresses(), expected_retired_list());
        save_settings(settings);
        if (read_switch(settings, AUTO_SPLIT_KEY, false)) {
            progress.update_progress_message("Splitting Logs");
            split_logs(directory, log_split_size_mb);
        }
        // A cancellation during the upkeep (the window closed, say) must not
        // start the game the player no longer waits for.
        if (setting_equals(settings.get(RUN_AFTER_PATCH_KEY), 1) && !cancel_event.is_set()) {
            progress.update_progress_message("Launching Game");
            if (!run_eqgame_with_patchme()) {
                progress.show_error("Error", "Failed to launch eqgame.exe.");
            }
        }
        return RunEnd::normally;
    };

    RunResult result = RunResult::failed;
    try {
        logger().debug("Starting patching process.");
        // The run works in the directory chosen when it starts; a directory
        // picked with Browse meanwhile takes effect with the next run.
        // A relative directory is made absolute here, before any stage
        // compares or joins paths with it.
        run_dir_ = absolute_directory(everquest_dir());
        full_check_since_ns_.reset();
        // Every mirror is asked afresh: one set aside in the last run may serve again.
        run_mirrors_.reset();
        list_mirror_.reset();
        cancel_event.clear();
        // The bar is the run's own from here: no stage has done anything yet.
        progress.start();
        gui.disable_patch_button();
        gui.enable_cancel_button();

        RunEnd end = RunEnd::normally;
        try {
            end = run_stages(*run_dir_);
        } catch (const std::exception& error) {
            end = RunEnd::failed;
            report_run_failure(gui, error.what());
        } catch (...) {
            end = RunEnd::failed;
            report_run_failure(gui, "unknown error");
        }

        if (end == RunEnd::normally && !cancel_event.is_set()) {
            progress.reach(RUN_END);
        }
        gui.enable_patch_button();
        gui.disable_cancel_button();
        // Only a cancellation ends "Cancelled"; a failure's "Error" stays.
        if (cancel_event.is_set()) {
            gui.update_progress_message("Cancelled");
            result = RunResult::cancelled;
        } else if (end == RunEnd::normally) {
            gui.update_progress_message("Completed");
            result = RunResult::completed;
        } else if (end == RunEnd::cancelled) {
            result = RunResult::cancelled;
        }
    } catch (const std::exception& error) {
        // Only a failing progress sink gets here; the run must not take the
        // worker thread down with it.
        logger().error("The patch run could not finish reporting: {}", error.what());
    } catch (...) {
        logger().error("The patch run could not finish reporting: unknown error");
    }
    run_dir_.reset();
    full_check_since_ns_.reset();
    run_mirrors_.reset();
    list_mirror_.reset();
    return result;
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
