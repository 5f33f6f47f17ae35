// The patch run and its cancellation: the order of the stages, what the
// player sees at each of them, and how a run ends.
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/log.h"
#include "app/platform.h"
#include "app/settings.h"
#include "client/utils.h"
#include "patcher/patcher.h"

namespace dorazo {

namespace {

// How the stages of a run ended, for the final message.
enum class RunEnd {
    normally,          // also after failed downloads, a failed installation or launch: their dialogs were shown
    file_list_failed,  // "Cancelled" was already shown and stays
    failed,            // "Error" was already shown and stays
};

// A switch read as a truth value under the settings lock, with the value a
// missing key stands for: `first_use` is true for a player who never ran the
// patcher, `auto_split` false.
bool read_switch(const Settings& settings, const std::string& key, bool when_absent) {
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

}  // namespace

void Patcher::run_patching_process(ProgressSink& gui, long long log_split_size_mb) {
    // The stages in their order. Each returns how the run ended; failures the
    // stages do not catch themselves escape to the handling below.
    const auto run_stages = [this, &gui, log_split_size_mb](const std::string& directory) {
        if (cancel_event.is_set()) {
            logger().info("Patch process canceled before starting.");
            gui.update_progress_message("Cancelled");
            return RunEnd::normally;
        }

        // Only what this run stages and verifies is installed; an interrupted
        // run's staged files and temporaries go first.
        clear_leftovers_of_earlier_runs();

        if (read_switch(settings, "first_use", true)) {
            gui.update_progress_message("Validating initial game files...");
            // The outcome is only logged: it does not change what the run does.
            static_cast<void>(validate_initial_files(gui));
            settings.set("first_use", false);
            save_settings(settings);
        }

        gui.update_progress_message("Preparing Files");
        if (!get_latest_file_list()) {
            logger().error("Failed to download the latest file list.");
            gui.show_error("Error", "Failed to download the file list.");
            gui.update_progress_message("Cancelled");
            return RunEnd::file_list_failed;
        }

        logger().debug("Updating seasonal files.");
        update_season_files();

        logger().debug("Configuring eqhost.txt and eqclient.ini.");
        configure_eqhost(join_path(host_platform(), directory, "eqhost.txt"), settings.get("use_eqemu"));
        configure_eqclient(join_path(host_platform(), directory, "eqclient.ini"), settings.get("enable_sound"));

        logger().debug("Updating first-use or repatch files.");
        update_first_use_or_repatch_files(gui);

        logger().debug("Validating file status.");
        FileStatus status = check_file_status(gui);
        if (status.failure) {
            // Nothing was checked: the run must not end as if nothing needed updating.
            throw std::runtime_error(*status.failure);
        }
        std::vector<FileEntry> updates = std::move(status.missing);
        updates.insert(updates.end(), status.changed.begin(), status.changed.end());

        if (!updates.empty()) {
            gui.update_progress_message("Downloading files to staging area...");
            const std::vector<std::string> failed = download_to_staging(updates, cancel_event, gui);
            if (cancel_event.is_set()) {
                logger().info("Patch process was cancelled during download. Skipping post-patch actions.");
                gui.update_progress_message("Cancelled");
                return RunEnd::normally;
            }
            if (!failed.empty()) {
                const std::string message = "Failed to download some files: " + format_path_list(failed);
                logger().error("{}", message);
                gui.show_error("Error", message);
                return RunEnd::normally;
            }
            gui.update_progress_message("Replacing game files...");
            const bool installed = replace_game_files(gui);
            save_digest_cache();  // what was installed, even part of it, need not be read again
            if (!installed) {
                logger().error("Failed to replace game files.");
                return RunEnd::normally;
            }
        } else {
            logger().info("No files to update. Patch process is complete.");
        }

        if (cancel_event.is_set()) {
            return RunEnd::normally;
        }
        gui.update_progress_message("Cleaning Up");
        cleanup_staging_area();
        gui.update_progress_message("Archiving Files");
        archive_files(directory, endpoints.arc_url(), expected_retired_list());
        save_settings(settings);
        if (read_switch(settings, "auto_split", false)) {
            gui.update_progress_message("Splitting Logs");
            split_logs(directory, log_split_size_mb);
        }
        // A cancellation during the upkeep (the window closed, say) must not
        // start the game the player no longer waits for.
        if (setting_equals(settings.get("run_after_patch"), 1) && !cancel_event.is_set()) {
            gui.update_progress_message("Launching Game");
            if (!run_eqgame_with_patchme()) {
                gui.show_error("Error", "Failed to launch eqgame.exe.");
            }
        }
        return RunEnd::normally;
    };

    try {
        logger().debug("Starting patching process.");
        // The run works in the directory chosen when it starts; a directory
        // picked with Browse meanwhile takes effect with the next run.
        // A relative directory is made absolute here, before any stage
        // compares or joins paths with it.
        run_dir_ = absolute_directory(everquest_dir());
        cancel_event.clear();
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

        gui.enable_patch_button();
        gui.disable_cancel_button();
        if (cancel_event.is_set()) {
            gui.update_progress_message("Cancelled");
        } else if (end == RunEnd::normally) {
            gui.update_progress_message("Completed");
        }
    } catch (const std::exception& error) {
        // Only a failing progress sink gets here; the run must not take the
        // worker thread down with it.
        logger().error("The patch run could not finish reporting: {}", error.what());
    } catch (...) {
        logger().error("The patch run could not finish reporting: unknown error");
    }
    run_dir_.reset();
}

void Patcher::cancel_action(ProgressSink& gui) {
    try {
        logger().info("Canceling the patch process.");
        cancel_event.set();
        gui.disable_cancel_button();
        // Runs here, on the window's thread; it waits for an installation in
        // progress, so the two never work on the same files at once.
        cleanup_staging_area();
        logger().info("Cancellation process completed.");
        gui.enable_patch_button();
        gui.update_progress_message("Patch process canceled.");
    } catch (const std::exception& error) {
        logger().error("Cancellation could not finish: {}", error.what());
    }
}

}  // namespace dorazo
