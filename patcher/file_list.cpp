// The server's file list: its download into the configuration directory, the
// comparison of the game directory against it, and the lookup of one digest.
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "app/constants.h"
#include "app/csv.h"
#include "app/files.h"
#include "app/http_client.h"
#include "app/list_signature.h"
#include "app/log.h"
#include "app/signature.h"
#include "app/text.h"
#include "client/hashing.h"
#include "patcher/digest_cache.h"
#include "patcher/ordered_hasher.h"
#include "patcher/output_file.h"
#include "patcher/patcher.h"
#include "patcher/server_paths.h"

namespace dorazo {

namespace fs = std::filesystem;

namespace {

// The local copy as records. The server's file list has no header row: every
// record is an entry.
std::vector<CsvRecord> read_file_list(const std::string& local_path) {
    return parse_csv(read_file_bytes(to_fs_path(local_path)));
}

enum class RowRule { Compared, FirstUseOnly, Maps, Unsafe };

// How a row was decided, with the reason a refused row is logged with.
struct RowDecision {
    RowRule rule = RowRule::Compared;
    std::string reason;
};

// Rules a to c, applied to every row in both passes; the first that applies
// decides. A refused row (rule c) is one whose path holds a character no file
// system takes, is absolute or leads out textually, or, on the real file
// system, leads out through a link or into the patcher's own folder.
RowDecision classify_row(const std::string& path, bool repatch_all_off, const std::string& game_directory,
                         const GameFolderGuard& guard) {
    for (const std::string_view name : PATCH_ON_FIRST_USE_OR_REPATCH) {
        if (path == name) {
            return {RowRule::FirstUseOnly, {}};
        }
    }
    if (repatch_all_off && ascii_lower(path).find("maps") != std::string::npos) {
        return {RowRule::Maps, {}};
    }
    if (has_refused_character(path)) {
        return {RowRule::Unsafe, "the path holds a control character"};
    }
    if (!is_safe_server_path(game_directory, path)) {
        return {RowRule::Unsafe, "the path is absolute or leads out of the game directory"};
    }
    const Platform platform = host_platform();
    if (std::optional<std::string> refusal =
            guard.refusal(to_fs_path(normalize_path(platform, join_path(platform, game_directory, path))))) {
        return {RowRule::Unsafe, std::move(*refusal)};
    }
    return {RowRule::Compared, {}};
}

void log_skipped_row(const RowDecision& decision, const std::string& path) {
    if (decision.rule == RowRule::Unsafe) {
        logger().warn("Skipping file {}: {}.", printable_path(path), decision.reason);
    } else {
        logger().debug("Skipping file {} (first-use/repatch or maps).", printable_path(path));
    }
}

bool is_exempt(const std::string& path) {
    for (const std::string_view name : EXEMPT_FILES) {
        if (path.ends_with(name)) {
            return true;
        }
    }
    return false;
}

bool exists_quietly(const std::string& path) {
    std::error_code error;
    return fs::exists(to_fs_path(path), error);
}

}  // namespace

bool Patcher::get_latest_file_list() {
    logger().debug("Attempting to download the file list from {}", csv_filepath);
    const std::string local_path = local_file_list_path();
    fs::path temporary;
    try {
        const std::string directory = get_config_dir();
        if (!fs::exists(to_fs_path(directory))) {
            logger().debug("Directory {} does not exist. Creating it.", directory);
            fs::create_directories(to_fs_path(directory));
        } else {
            logger().debug("Directory {} already exists.", directory);
        }

        HttpRequestOptions options;
        options.connect_timeout = timings.connect_timeout;
        options.read_timeout = timings.read_timeout;

        // Written beside the local copy and renamed over it: a failed download
        // keeps the earlier copy whole instead of leaving a truncated one.
        temporary = temporary_sibling(to_fs_path(local_path));
        std::vector<char> buffer(64 * 1024);
        {
            HttpClient client;
            // A build with the operator's key keeps only a list whose signature
            // verifies over exactly the bytes received.
            std::string signature;
            std::optional<SignatureVerifier> verifier;
            if (list_public_key) {
                signature = fetch_list_signature(client, csv_filepath, options);
                verifier.emplace(*list_public_key);
            }
            OutputFile file(temporary, buffer);
            // A write that fails (a full disk) reaches the catch below as itself.
            (void)client.get_streamed(
                csv_filepath,
                [&](std::string_view block) {
                    if (verifier) {
                        verifier->update(block);
                    }
                    file.write(block);
                    return true;
                },
                options);
            file.close();
            if (verifier && !verifier->verify(signature)) {
                throw std::runtime_error(
                    fmt::format("the signature {} does not verify: the list is not the one the operator signed",
                                signature_url(csv_filepath)));
            }
        }
        move_replacing(temporary, to_fs_path(local_path));
        logger().debug("Successfully saved the CSV to {}", local_path);
        logger().info("Downloaded and saved the file list to {}.", local_path);
        return true;
    } catch (const std::exception& error) {
        if (!temporary.empty()) {
            remove_quietly(temporary);
        }
        logger().error("Failed to download the latest file list: {}", error.what());
        return false;
    }
}

FileStatus Patcher::check_file_status(ProgressSink& gui) {
    // Read once: the window may change the switch while the check runs.
    const bool repatch_all_off = setting_equals(settings.get("repatch_all"), 0);
    const std::string game_directory = game_dir();
    try {
        const GameFolderGuard guard(to_fs_path(game_directory), to_fs_path(get_config_dir()));
        const std::vector<CsvRecord> rows = read_file_list(local_file_list_path());

        // First pass: count the rows that will be compared. The decisions are
        // kept for the second pass, which logs them again as it reaches them.
        std::vector<RowDecision> decisions;
        decisions.reserve(rows.size());
        std::size_t valid_count = 0;
        for (std::size_t row = 0; row < rows.size(); ++row) {
            if (rows[row].empty()) {
                throw std::runtime_error(fmt::format("row {} of the file list is blank", row + 1));
            }
            const std::string path = std::string(trim_white_space(rows[row][0]));
            decisions.push_back(classify_row(path, repatch_all_off, game_directory, guard));
            if (decisions.back().rule == RowRule::Compared) {
                ++valid_count;
            } else {
                log_skipped_row(decisions.back(), path);
            }
        }
        logger().info("Total valid files to process (excluding skipped): {}", valid_count);
        gui.update_progress_bar(0.0);

        // The files the second pass may hash, in list order, up to the first
        // row the pass fails at. The cache answers for a file whose identity
        // is unchanged since it was read, whatever Repatch All holds; a full
        // check takes only what was read during its own run.
        const DigestCache previous = DigestCache::load(digest_cache_path());
        CacheTrust trust;
        trust.timestamp_step_ns = std::chrono::nanoseconds(timings.timestamp_step).count();
        if (full_check_since_ns_) {
            trust.hashed_since_ns = *full_check_since_ns_;
        } else if (full_check) {
            trust.hashed_since_ns = file_clock_now_ns();
        }
        std::set<std::string> listed_keys;
        std::vector<std::string> local_paths(rows.size());
        std::vector<std::size_t> job_of_row(rows.size(), rows.size());
        std::vector<std::size_t> row_of_job;
        for (std::size_t row = 0; row < rows.size() && rows[row].size() >= 2; ++row) {
            const std::string path = std::string(trim_white_space(rows[row][0]));
            listed_keys.insert(digest_cache_key(path));
            local_paths[row] = normalize_path(host_platform(), join_path(host_platform(), game_directory, path));
            if (decisions[row].rule == RowRule::Compared && !is_exempt(path)) {
                job_of_row[row] = row_of_job.size();
                row_of_job.push_back(row);
            }
        }
        OrderedHasher hasher(row_of_job.size(), hashing_threads == 0 ? default_hashing_threads() : hashing_threads,
                             [&](std::size_t job) {
                                 const std::size_t row = row_of_job[job];
                                 const std::string key = digest_cache_key(trim_white_space(rows[row][0]));
                                 return hash_for_verification(
                                     to_fs_path(local_paths[row]),
                                     [&](const FileIdentity& identity) { return previous.find(key, identity, trust); },
                                     [this] { return cancel_event.is_set(); });
                             });
        DigestCache next = previous;
        next.keep_only(listed_keys);

        // Second pass: check every compared row.
        FileStatus status;
        std::size_t processed_count = 0;
        std::size_t verified_count = 0;
        std::size_t skipped_count = 0;
        for (std::size_t row = 0; row < rows.size(); ++row) {
            if (cancel_event.is_set()) {
                // What was read so far serves the next run.
                logger().info("The comparison was cancelled after {} of {} files.", processed_count, valid_count);
                if (next.unsaved()) {
                    (void)next.save(digest_cache_path());
                }
                return FileStatus{};
            }
            if (rows[row].size() < 2) {
                throw std::runtime_error(fmt::format("row {} of the file list has no digest", row + 1));
            }
            // Digests are compared in uppercase; white space around them is kept, so a
            // padded digest never matches.
            FileEntry entry{std::string(trim_white_space(rows[row][0])), ascii_upper(rows[row][1])};
            const std::string& local_path = local_paths[row];
            logger().debug("Checking file: {}", printable_path(local_path));

            const RowDecision& decision = decisions[row];
            if (decision.rule != RowRule::Compared) {
                log_skipped_row(decision, entry.path);
                ++skipped_count;
                continue;
            }
            // Every job is taken, in order, even when its row needs no digest.
            std::optional<HashOutcome> outcome;
            if (job_of_row[row] != rows.size()) {
                outcome = hasher.take(job_of_row[row]);
                if (outcome->stopped) {
                    continue;  // the cancel flag is set: the check ends at the top of the loop
                }
            }
            if (!exists_quietly(local_path)) {
                logger().debug("File missing: {}", entry.path);
                status.missing.push_back(std::move(entry));
            } else if (is_exempt(entry.path)) {
                ++skipped_count;
                logger().debug("File exempt from checking: {}", entry.path);
            } else {
                // A cached digest was not computed now: nothing to log for it.
                const std::optional<std::string> digest =
                    outcome->from_cache ? outcome->hash.digest : log_file_hash(local_path, outcome->hash);
                if (digest && outcome->identity) {
                    next.remember(digest_cache_key(entry.path), *outcome->identity, outcome->hashed_ns, *digest);
                }
                if (digest != entry.expected_hash) {
                    logger().debug("File changed: {}", entry.path);
                    status.changed.push_back(std::move(entry));
                } else {
                    ++verified_count;
                    logger().debug("File verified: {}", entry.path);
                }
            }
            ++processed_count;
            gui.update_progress_bar(static_cast<double>(processed_count) / static_cast<double>(valid_count) * 100.0);
        }
        logger().debug("{} of {} files validated, {} files skipped.", verified_count, valid_count, skipped_count);
        if (next.unsaved()) {
            (void)next.save(digest_cache_path());
        }
        return status;
    } catch (const std::exception& error) {
        logger().error("Failed to check file status: {}", error.what());
        FileStatus failed;
        failed.failure = fmt::format("Failed to check file status: {}", error.what());
        return failed;
    }
}

std::optional<std::string> Patcher::get_expected_hash(const std::string& relative_path) {
    const std::string local_path = local_file_list_path();
    try {
        for (const CsvRecord& row : read_file_list(local_path)) {
            if (row.size() >= 2 && trim_white_space(row[0]) == relative_path) {
                return ascii_upper(row[1]);
            }
        }
        return std::nullopt;
    } catch (const std::exception& error) {
        logger().error("Failed to read the file list {}: {}", local_path, error.what());
        return std::nullopt;
    }
}

}  // namespace dorazo
