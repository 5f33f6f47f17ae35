// First-run validation: the game directory against the reference hash table
// built into the program. The outcome only goes to the log.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/files.h"
#include "app/log.h"
#include "app/platform.h"
#include "app/text.h"
#include "client/hashing.h"
#include "patcher/digest_cache.h"
#include "patcher/initial_hashes.h"
#include "patcher/ordered_hasher.h"
#include "patcher/patcher.h"

namespace dorazo {

std::vector<std::string> Patcher::validate_initial_files(ProgressSink& gui) {
    const std::span<const InitialHash> table = initial_hashes();
    const std::size_t total = table.size();
    std::size_t processed = 0;
    logger().info("Validating files on first run.");

    // The key goes below the directory exactly as stored, not normalised: on
    // Windows the doubled backslashes act as one separator, elsewhere a
    // backslash is part of the file name, so a subfolder row never names a
    // file inside a subfolder there.
    const std::filesystem::path game = game_dir();
    // Read on every core; the results are taken in table order below.
    OrderedHasher hasher(total, hashing_threads == 0 ? default_hashing_threads() : hashing_threads,
                         [&](std::size_t row, std::vector<char>& block) {
                             return hash_for_verification(game / to_fs_path(table[row].path), block, nullptr);
                         });
    // The validation always reads every file (it is the player's full check),
    // and leaves what it read to the comparisons that follow.
    DigestCache cache = DigestCache::load(digest_cache_path(config_dir));
    std::vector<std::string> mismatched;
    for (std::size_t index = 0; index < total; ++index) {
        const InitialHash& row = table[index];
        const HashOutcome outcome = hasher.take(index);
        const std::filesystem::path file_path = game / to_fs_path(row.path);
        logger().debug("Checking file: {} (relative: {})", from_fs_path(file_path), row.path);
        // Anything at the path counts (file, folder, other); a path that
        // cannot even be examined counts as missing.
        if (!exists_quietly(file_path)) {
            mismatched.emplace_back(row.path);
            logger().debug("File missing: {}", row.path);
        } else if (const std::optional<std::string> computed = log_file_hash(file_path, outcome.hash); !computed) {
            mismatched.emplace_back(row.path);
            logger().debug("File mismatch: {}", row.path);
        } else {
            if (outcome.identity) {
                cache.remember(digest_cache_key(row.path), *outcome.identity, outcome.hashed_ns, *computed);
            }
            const std::string expected = ascii_upper(row.md5);
            logger().debug("Comparing file: {}", row.path);
            logger().debug("Expected Hash: {}", expected);
            logger().debug("Computed Hash: {}", *computed);
            if (expected != *computed) {
                mismatched.emplace_back(row.path);
                logger().debug("File mismatch: {}", row.path);
            }
        }
        ++processed;
        gui.update_progress_bar(static_cast<double>(processed) / static_cast<double>(total) * 100.0);
    }
    if (cache.unsaved()) {
        (void)cache.save(digest_cache_path(config_dir));
    }

    if (!mismatched.empty()) {
        // One record a file: a client of another version differs in thousands.
        logger().info("Mismatched or missing files: {}", mismatched.size());
        for (const std::string& path : mismatched) {
            logger().info("Mismatched or missing: {}", path);
        }
    } else {
        logger().info("No missing or mismatched files found in initial validation.");
    }
    return mismatched;
}

}  // namespace dorazo
