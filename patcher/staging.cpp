// The staging folder's life: its clean-up at the end of a run or on Cancel,
// what an interrupted run left (staged files the current list still wants
// are kept, the rest removed), and the staging of files patched only on
// first use or Repatch All. The downloads themselves are in
// download_pool.cpp and download.cpp, the installation in installation.cpp.
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "app/complete_release.h"
#include "app/constants.h"
#include "app/csv.h"
#include "app/files.h"
#include "app/log.h"
#include "app/md5.h"
#include "app/safe_paths.h"
#include "app/sha256.h"
#include "app/text.h"
#include "patcher/download.h"
#include "patcher/patcher.h"

namespace dorazo {

namespace fs = std::filesystem;

void Patcher::count_download_call(int change) {
    {
        std::lock_guard lock(downloads_mutex_);
        downloads_under_way_ += change;
    }
    downloads_ended_.notify_all();
}

void Patcher::cleanup_staging_area() {
    logger().info("Cleaning up the staging subfolder.");
    const fs::path staging = staging_dir();
    try {
        if (fs::exists(staging)) {
            logger().debug("Waiting for any active downloads to finish before cleanup.");
            {
                // Cancelled downloads end at their next look at the flag; a
                // stuck one is not waited for beyond the pause.
                std::unique_lock lock(downloads_mutex_);
                (void)downloads_ended_.wait_for(lock, timings.cleanup_pause,
                                                [this] { return downloads_under_way_ == 0; });
            }
            // Waits for an installation in progress to finish moving files.
            std::lock_guard install_guard(install_mutex_);
            fs::remove_all(staging);
            {
                std::lock_guard staged_guard(staged_mutex_);
                staged_this_run_.clear();
                kept_leftovers_.clear();
            }
            logger().info("Staging subfolder cleaned up.");
        } else {
            logger().info("Staging subfolder does not exist: {}", from_fs_path(staging));
        }
    } catch (const std::exception& error) {
        logger().error("Failed to clean up staging subfolder {}: {}", from_fs_path(staging), error.what());
    }
}

void Patcher::clear_leftovers_of_earlier_runs() {
    {
        std::lock_guard staged_guard(staged_mutex_);
        staged_this_run_.clear();
        kept_leftovers_.clear();
    }
    // The staged files wait for the current file list: the run's first
    // download call keeps those it still wants (sort_staged_leftovers), and
    // each download call the partial downloads it may resume; these are
    // never installed unless their digest passes.
    leftovers_sorted_ = false;
    try {
        // The places a run writes beside a file through temporaries: the game
        // directory's folders and the configuration directory.
        (void)sweep_own_temporaries(game_dir(), true);
        (void)sweep_own_temporaries(config_dir, false);
    } catch (const std::exception& error) {
        logger().error("Failed to remove temporary files of an earlier run: {}", error.what());
    }
}

namespace {

// What one read of a staged file gives: its MD5 (uppercase hex), its size and,
// when asked for, its SHA-256 (lowercase hex); nullopt when it cannot be read.
std::optional<FileEntry> staged_file_facts(const fs::path& path, bool with_sha256, std::vector<char>& block) {
    block.resize(std::size_t{64} * 1024);
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::nullopt;
    }
    Md5 md5;
    Sha256 sha256;
    std::uint64_t size = 0;
    while (file) {
        file.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = static_cast<std::size_t>(file.gcount());
        md5.update(block.data(), got);
        if (with_sha256) {
            sha256.update(block.data(), got);
        }
        size += got;
    }
    if (file.bad()) {
        return std::nullopt;
    }
    FileEntry facts{from_fs_path(path), md5.final_hex_upper()};
    if (with_sha256) {
        facts.expected_size = size;
        facts.expected_sha256 = sha256.final_hex();
    }
    return facts;
}

}  // namespace

void Patcher::sort_staged_leftovers() {
    if (leftovers_sorted_) {
        return;
    }
    leftovers_sorted_ = true;
    const fs::path staging = staging_dir();
    std::error_code error;
    if (!fs::is_directory(staging, error)) {
        return;
    }
    // What the current file list (the one this run checked) wants at each
    // staged path: its digest and, in a build with the operator's key, the
    // release statement's size and SHA-256. A path listed two ways wants
    // nothing, and so does a path the statement does not name.
    std::map<fs::path, std::optional<FileEntry>> wanted;
    try {
        for (const CsvRecord& row : file_list_rows()) {
            if (row.size() < 2) {
                continue;
            }
            const std::string path(trim_white_space(row[0]));
            if (!is_safe_server_path(staging, path)) {
                continue;
            }
            std::optional<FileEntry> entry = file_entry(path, ascii_upper(row[1]));
            if (list_public_key && !entry->expected_sha256) {
                entry.reset();
            } else {
                entry->path.clear();  // compared by what the file holds, not by its spelling
            }
            const auto [it, inserted] = wanted.emplace(staged_relative_path(path), entry);
            if (!inserted && it->second != entry) {
                it->second.reset();
            }
        }
    } catch (const std::exception& list_error) {
        logger().warn("Cannot read the file list to sort the staged files of an earlier run: {}", list_error.what());
        wanted.clear();
    }
    std::vector<fs::path> unwanted;
    std::vector<char> block;
    for (fs::recursive_directory_iterator it(staging, error), end; !error && it != end; it.increment(error)) {
        // Folders stay; so do links, which the downloads and the
        // installation refuse to go through on their own.
        if (const fs::file_status status = it->symlink_status(); !fs::is_regular_file(status)) {
            continue;
        }
        const fs::path path = it->path().lexically_normal();
        const fs::path relative = path.lexically_relative(staging);
        const std::string shown = from_fs_path(relative);
        const auto found = wanted.find(relative);
        // Read now, by this run: only digests this run computed make a file
        // trusted, all of those a fresh download must match.
        std::optional<FileEntry> facts;
        if (found != wanted.end() && found->second) {
            facts = staged_file_facts(path, found->second->expected_sha256.has_value(), block);
            if (facts) {
                facts->path.clear();
            }
        }
        if (facts && facts == found->second) {
            // Installed only when this run asks for it (the download pool
            // then takes it as staged): a first-use file staged while Repatch
            // All was on must not replace the player's after it was turned off.
            logger().info("Keeping {}, staged by an earlier run: it matches the file list.", shown);
            std::lock_guard staged_guard(staged_mutex_);
            kept_leftovers_.emplace(relative, *facts);
        } else if (facts && facts->expected_hash == found->second->expected_hash) {
            logger().info("Removing {}, staged by an earlier run: it matches the file list's MD5 but not the size "
                          "and SHA-256 of the release statement.",
                          shown);
            unwanted.push_back(path);
        } else {
            logger().info("Removing {}, staged by an earlier run: the file list does not want it.", shown);
            unwanted.push_back(path);
        }
    }
    if (error) {
        logger().error("Failed to look through the staging folder {}: {}", from_fs_path(staging), error.message());
    }
    for (const fs::path& path : unwanted) {
        std::error_code remove_error;
        fs::remove(path, remove_error);
        if (remove_error) {
            // It stays, and is never installed: this run did not verify it.
            logger().error("Failed to remove {}: {}", from_fs_path(path), remove_error.message());
        }
    }
}

bool Patcher::is_kept_leftover(const FileEntry& entry) {
    const fs::path relative = staged_relative_path(entry.path);
    std::lock_guard staged_guard(staged_mutex_);
    const auto kept = kept_leftovers_.find(relative);
    std::error_code error;
    return kept != kept_leftovers_.end() && kept->second.expected_hash == entry.expected_hash &&
           kept->second.expected_size == entry.expected_size &&
           kept->second.expected_sha256 == entry.expected_sha256 && fs::is_regular_file(staging_dir() / relative, error);
}

void Patcher::update_first_use_or_repatch_files(ProgressSink& gui) {
    const SettingsMap repatch_all = settings.get(REPATCH_ALL_KEY);
    if (setting_equals(repatch_all, 0)) {
        logger().info("Skipping patching of files meant for Repatch All or first use.");
        return;
    }
    const fs::path game = game_dir();
    for (const std::string_view name_view : PATCH_ON_FIRST_USE_OR_REPATCH) {
        const std::string name(name_view);
        try {
            logger().info("Processing file: {}", name);
            const bool present = fs::exists(game / to_fs_path(name));
            if (!present || setting_equals(repatch_all, 1)) {
                logger().info("Updating {} during Repatch All or first use.", name);
                const std::optional<std::string> expected_hash = get_expected_hash(name);
                if (!expected_hash) {
                    // The publisher refuses such a release unless told otherwise (COMPLETE_RELEASE).
                    logger().error("{}; it is not downloaded: the server's release is incomplete.",
                                   no_list_entry_message(name));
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
