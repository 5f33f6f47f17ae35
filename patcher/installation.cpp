// The installation: every file this run staged and verified moves from the
// staging folder into the game directory, top down.
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "app/files.h"
#include "app/log.h"
#include "app/native_file.h"
#include "app/platform.h"
#include "app/safe_paths.h"
#include "patcher/patcher.h"

namespace dorazo {

namespace fs = std::filesystem;

namespace {

// Why a file held by another program was not replaced, and what to do.
std::string file_in_use_explanation(const fs::path& name) {
    return fmt::format(
        "the file is in use. The game or another program that has {} open is probably running: "
        "close it and patch again (the next run finishes the installation).",
        from_fs_path(name));
}

// What one installation walk works with.
struct InstallWalk {
    const fs::path& staging;
    const fs::path& game;
    // The files this run verified, relative to `staging`: the only ones moved.
    const std::set<fs::path>& staged;
    const GameFolderGuard& guard;
    std::function<void(const fs::path&)> installed;  // told of each file moved, relative to `staging`
};

// Moves the files of one staging folder (relative to the staging root) and
// adds its subfolders to `subfolders`, in listing order. Returns the
// message of the first failure; files moved before it stay moved.
std::optional<std::string> install_folder(const InstallWalk& walk, const fs::path& relative_folder,
                                          std::vector<fs::path>& subfolders) {
    const fs::path folder = relative_folder.empty() ? walk.staging : walk.staging / relative_folder;
    std::vector<fs::path> folder_files;
    try {
        for (const fs::directory_entry& item : fs::directory_iterator(folder)) {
            const fs::path name = item.path().filename();
            if (item.is_directory() && !item.is_symlink()) {
                subfolders.push_back(relative_folder / name);
            } else if (!walk.staged.contains(relative_folder / name)) {
                // Not staged and verified by this run: never installed.
                logger().warn("Not installing {}: this run did not download it.", from_fs_path(item.path()));
            } else {
                folder_files.push_back(name);
            }
        }
    } catch (const std::exception& error) {
        return fmt::format("Failed to replace {}: {}", from_fs_path(folder.filename()), error.what());
    }
    for (const fs::path& name : folder_files) {
        const fs::path source = folder / name;
        const fs::path target = walk.game / relative_folder / name;
        if (const std::optional<std::string> refusal = walk.guard.refusal(target)) {
            logger().warn("Refusing to install {}: {}.", from_fs_path(target), *refusal);
            return fmt::format("Failed to replace {}: {}", from_fs_path(name), *refusal);
        }
        try {
            fs::create_directories(target.parent_path());
            // A rename, or a copy beside the target renamed over it:
            // the game file is always its old or its new content.
            move_replacing(source, target);
            logger().info("Replaced {} with staged file.", from_fs_path(target));
            walk.installed(relative_folder / name);
        } catch (const std::exception& error) {
            if (held_by_another_program(target)) {
                // Windows says only "Access denied"; the player needs to know what holds it.
                logger().warn("{} is held open by another program: {}", from_fs_path(target), error.what());
                return fmt::format("Failed to replace {}: {}", from_fs_path(name), file_in_use_explanation(name));
            }
            return fmt::format("Failed to replace {}: {}", from_fs_path(name), error.what());
        }
    }
    return std::nullopt;
}

// Top down, depth first: a folder's files in listing order, then each of its
// subfolders in listing order. Returns the first failure's message.
std::optional<std::string> install_staged_files(const InstallWalk& walk) {
    std::vector<fs::path> pending{fs::path()};
    while (!pending.empty()) {
        const fs::path relative_folder = pending.back();
        pending.pop_back();
        std::vector<fs::path> subfolders;
        if (std::optional<std::string> failure = install_folder(walk, relative_folder, subfolders)) {
            return failure;
        }
        pending.insert(pending.end(), subfolders.rbegin(), subfolders.rend());
    }
    return std::nullopt;
}

}  // namespace

bool Patcher::replace_game_files(ProgressSink& gui) {
    const fs::path staging = staging_dir();
    const fs::path game = game_dir();
    std::optional<std::string> failure;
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
            const GameFolderGuard guard(game, config_dir);
            const InstallWalk walk{staging, game, staged, guard, [this](const fs::path& relative) {
                                       std::lock_guard staged_guard(staged_mutex_);
                                       staged_this_run_.erase(relative);
                                   }};
            failure = install_staged_files(walk);
        }
    }
    if (failure) {
        logger().error("{}", *failure);
        gui.show_error("Error", *failure);
        return false;
    }
    return true;
}

}  // namespace dorazo
