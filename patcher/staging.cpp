// The staging folder's life: its clean-up at the end of a run or on Cancel,
// the removal of what an interrupted run left, and the staging of files
// patched only on first use or Repatch All. The downloads themselves are in
// download_pool.cpp and download.cpp, the installation in installation.cpp.
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "app/constants.h"
#include "app/files.h"
#include "app/log.h"
#include "patcher/patcher.h"
#include "patcher/server_paths.h"

namespace dorazo {

namespace fs = std::filesystem;

void Patcher::cleanup_staging_area() {
    logger().info("Cleaning up the staging subfolder.");
    const std::string staging = staging_dir();
    try {
        if (fs::exists(to_fs_path(staging))) {
            logger().debug("Waiting for any active downloads to finish before cleanup.");
            std::this_thread::sleep_for(timings.cleanup_pause);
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
                (void)download_to_staging({file_entry(name, *expected_hash)}, cancel_event, gui);
            } else {
                logger().info("{} already exists, skipping.", name);
            }
        } catch (const std::exception& error) {
            logger().error("Failed to update {}: {}", name, error.what());
        }
    }
}

}  // namespace dorazo
