// The server's file list: its download into the configuration directory, the
// comparison of the game directory against it, and the lookup of one digest.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <system_error>

#include <fmt/format.h>

#include "app/bounded_fetch.h"
#include "app/constants.h"
#include "app/csv.h"
#include "app/files.h"
#include "app/http_client.h"
#include "app/log.h"
#include "app/platform.h"
#include "app/safe_paths.h"
#include "app/sha256.h"
#include "app/text.h"
#include "client/hashing.h"
#include "patcher/digest_cache.h"
#include "patcher/file_identity.h"
#include "patcher/mirrors.h"
#include "patcher/ordered_hasher.h"
#include "patcher/patcher.h"

namespace dorazo {

namespace fs = std::filesystem;

namespace {

enum class RowRule { Compared, FirstUseOnly, Maps, Unsafe };

// How a row was decided, with the reason a refused row is logged with, and
// the file a compared row names in the game directory.
struct RowDecision {
    RowRule rule = RowRule::Compared;
    std::string reason;
    fs::path file = {};
};

// The rules for a row, applied to every row in both passes; the first that
// applies decides: a first-use file, a map while repatch_all is off, a
// refused path; every other row is compared. A refused row is one whose path holds a character no file
// system takes, is absolute or leads out textually, or, on the real file
// system, leads out through a link or into the patcher's own folder.
RowDecision classify_row(const std::string& path, bool repatch_all_off, const fs::path& game_dir,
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
    if (!is_safe_server_path(game_dir, path)) {
        return {RowRule::Unsafe, "the path is absolute or leads out of the game directory"};
    }
    fs::path file = path_below(game_dir, path);
    if (std::optional<std::string> refusal = guard.refusal(file)) {
        return {RowRule::Unsafe, std::move(*refusal)};
    }
    return {RowRule::Compared, {}, std::move(file)};
}

void log_skipped_row(const RowDecision& decision, const std::string& path) {
    if (decision.rule == RowRule::Unsafe) {
        logger().warn("Skipping file {}: {}.", printable_path(path), decision.reason);
    } else {
        logger().debug("Skipping file {} (first-use/repatch or maps).", printable_path(path));
    }
}

// A list request may take, beyond connecting and its bound at the minimum
// speed, this long besides.
constexpr std::chrono::seconds FILE_LIST_SLACK{30};

bool is_exempt(const std::string& path) {
    for (const std::string_view name : EXEMPT_FILES) {
        if (path.ends_with(name)) {
            return true;
        }
    }
    return false;
}

}  // namespace

ListRequests Patcher::list_requests() {
    ListRequests requests;
    requests.options.connect_timeout = timings.connect_timeout;
    requests.options.read_timeout = timings.read_timeout;
    // A list that drips in is cut off like a download that does.
    requests.options.minimum_speed = timings.minimum_speed;
    requests.options.minimum_speed_window = timings.minimum_speed_window;
    // A cancellation ends a list request that waits for a stalled server.
    requests.options.stop_requested = [this] { return cancel_event.is_set(); };
    requests.patience =
        RequestPatience{std::make_shared<RetryPolicy>(timings.retry_delays, timings.longest_retry_after,
                                                      timings.retry_seed),
                        [this](std::chrono::milliseconds pause) { return !cancel_event.wait_for(pause); }};
    return requests;
}

void Patcher::fetch_checked_file_list(const std::string& address, const ListRequests& requests,
                                      bool another_source) {
    const fs::path local_path = local_file_list_path();
    HttpClient client;
    // A build with the operator's key trusts the statement alone: the list
    // must be the one it names, byte for byte. Both come from the same server.
    std::optional<ReleaseStatement> statement;
    if (list_public_key) {
        statement = accept_release_statement(client, requests, address, another_source);
    }
    const std::uint64_t limit = statement ? statement->file_list.size : MAX_FILE_LIST_SIZE;
    HttpRequestOptions options = requests.options;
    bound_list_request(options, limit, FILE_LIST_SLACK);
    std::string list;
    try {
        const std::string asked = list_request(address, options);
        list = request_patiently(requests, "file list", address, another_source,
                                 [&] { return get_bounded(client, asked, limit, options); })
                   .body;
    } catch (const BodyTooLarge&) {
        if (!statement) {
            throw;
        }
        throw std::runtime_error(fmt::format(
            "the file list {} is not the one the release statement names (it is longer than {} bytes)", address,
            limit));
    }
    if (statement && released_file_of(list) != statement->file_list) {
        throw std::runtime_error(
            fmt::format("the file list {} is not the one the release statement names (SHA-256 {} and {} "
                        "bytes where it names {} and {} bytes)",
                        address, sha256_hex(list), list.size(), statement->file_list.sha256,
                        statement->file_list.size));
    }
    // Beside the local copy and renamed over it: a failure keeps the earlier
    // copy whole instead of leaving a truncated one.
    write_file_atomically(local_path, list);
    // The comparison parses these very bytes, never the copy on disk, which
    // anything may change meanwhile.
    checked_file_list_ = std::move(list);
    if (statement) {
        for (const auto& [path, file] : statement->files) {
            released_files_.insert_or_assign(path, file);
        }
        release_ = std::move(statement);
    }
}

bool Patcher::get_latest_file_list() {
    logger().debug("Attempting to download the file list from {}", csv_filepath);
    const std::string local_path = from_fs_path(local_file_list_path());
    // What an earlier run checked does not hold for this one.
    checked_file_list_.reset();
    release_.reset();
    released_files_.clear();
    file_list_failure_.reset();
    const auto fail = [&](const std::string& why) {
        logger().error("Failed to download the latest file list: {}", why);
        if (list_public_key) {
            file_list_failure_ = why;
        }
        return false;
    };
    try {
        const std::string directory = from_fs_path(config_dir);
        if (!fs::exists(config_dir)) {
            logger().debug("Directory {} does not exist. Creating it.", directory);
            fs::create_directories(config_dir);
        } else {
            logger().debug("Directory {} already exists.", directory);
        }
    } catch (const std::exception& error) {
        return fail(error.what());
    }

    // list_request asks for every list at an address no cache has seen.
    const ListRequests requests = list_requests();

    // Where the list may come from, in order: when the file-list address is a
    // mirror's, that mirror and then the others (the lists come from the first
    // that answers); otherwise that address alone.
    const std::vector<std::string> servers = endpoints.patch_servers();
    std::vector<std::optional<std::size_t>> sources;
    for (std::size_t mirror = 0; mirror < servers.size(); ++mirror) {
        if (servers[mirror] + std::string(CSV_FILENAME) == csv_filepath) {
            sources.emplace_back(mirror);
        }
    }
    if (sources.empty()) {
        sources.emplace_back(std::nullopt);
    } else {
        for (std::size_t mirror = 0; mirror < servers.size(); ++mirror) {
            if (mirror != *sources.front()) {
                sources.emplace_back(mirror);
            }
        }
    }

    list_mirror_.reset();
    std::map<std::size_t, std::string> set_aside;
    std::string failure;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        const std::optional<std::size_t> mirror = sources[i];
        const bool another_follows = i + 1 < sources.size();
        // A mirror that does not serve the lists is set aside for the run,
        // unless it is the last one to ask.
        const auto set_mirror_aside = [&](const std::string& reason) {
            if (mirror && another_follows) {
                set_aside[*mirror] = reason;
                logger().warn("Mirror {} set aside for the rest of the run: {}", servers[*mirror], reason);
            }
        };
        if (mirror && pass_over_mirror) {
            // With a keyed build: a mirror whose release statement is older
            // than one already seen is passed over here.
            if (std::optional<std::string> reason = pass_over_mirror(servers[*mirror])) {
                failure = fmt::format("{} was passed over: {}", servers[*mirror], *reason);
                set_mirror_aside(*reason);
                continue;
            }
        }
        const std::string address = mirror ? servers[*mirror] + std::string(CSV_FILENAME) : csv_filepath;
        try {
            fetch_checked_file_list(address, requests, another_follows);
        } catch (const std::exception& error) {
            failure = error.what();
            if (cancel_event.is_set()) {
                logger().info("The file list was not fetched: the run was cancelled.");
                return false;
            }
            set_mirror_aside(fmt::format("it did not serve the file list: {}", failure));
            continue;
        }
        // The downloads and the retired-file list of this run go on from here.
        run_mirrors_.reset();
        if (mirror) {
            list_mirror_ = *mirror;
            run_mirrors_ = std::make_shared<MirrorSet>(servers, std::move(set_aside));
            if (servers.size() > 1) {
                logger().info("The file list came from {}", servers[*mirror]);
            }
        }
        logger().debug("Successfully saved the CSV to {}", local_path);
        logger().info("Downloaded and saved the file list to {}.", local_path);
        return true;
    }
    return fail(failure);
}

std::vector<std::string> Patcher::retired_list_addresses() const {
    if (!list_mirror_ || !run_mirrors_) {
        return {endpoints.arc_url()};
    }
    // The same publish as the file list, where that mirror still serves.
    std::vector<std::string> addresses;
    if (run_mirrors_->is_healthy(*list_mirror_)) {
        addresses.push_back(run_mirrors_->url(*list_mirror_) + std::string(ARC_FILENAME));
    }
    for (const std::size_t mirror : run_mirrors_->healthy()) {
        if (mirror != *list_mirror_) {
            addresses.push_back(run_mirrors_->url(mirror) + std::string(ARC_FILENAME));
        }
    }
    return addresses;
}

std::optional<ReleasedFile> Patcher::expected_retired_list() const {
    if (!list_public_key) {
        return std::nullopt;
    }
    if (!release_) {
        throw std::runtime_error("no release statement was accepted in this run, so no retired-file list is taken");
    }
    return release_->retired_list;
}

std::vector<CsvRecord> Patcher::file_list_rows() const {
    if (checked_file_list_) {
        return parse_csv(*checked_file_list_);
    }
    if (list_public_key) {
        // The local copy was checked by another run, or by none.
        throw std::runtime_error("no file list was fetched and checked in this run");
    }
    // The server's file list has no header row: every record is an entry.
    return parse_csv(read_file_bytes(local_file_list_path()));
}

FileEntry Patcher::file_entry(std::string path, std::string expected_hash) const {
    FileEntry entry{std::move(path), std::move(expected_hash)};
    if (const auto found = released_files_.find(entry.path); found != released_files_.end()) {
        entry.expected_size = found->second.size;
        entry.expected_sha256 = found->second.sha256;
        entry.block_index = found->second.blocks;
    }
    return entry;
}

// One comparison of the game directory with the file list, in three steps:
// classify the rows, hash the files to compare (on the hashing threads, ahead
// of the comparison), compare each row's digest. Lives for one call of
// check_file_status, on the run's thread; each step throws what stops the
// check.
class Patcher::Comparison {
public:
    Comparison(Patcher& patcher, ProgressSink& gui, std::vector<CsvRecord> rows, fs::path game_dir)
        : patcher_(patcher), gui_(gui), rows_(std::move(rows)), game_dir_(std::move(game_dir)) {}

    // First pass: decides every row and counts those to compare. The
    // decisions are kept for the comparison, which logs them again as it
    // reaches them.
    void classify_rows(bool repatch_all_off, const GameFolderGuard& guard) {
        decisions_.reserve(rows_.size());
        // The paths that name a file of the game directory, whatever their
        // rule: two rows for one file would both be fetched, and whichever
        // finished last would be installed.
        std::vector<std::string> named_paths;
        std::vector<std::size_t> row_of_named;
        for (std::size_t row = 0; row < rows_.size(); ++row) {
            if (rows_[row].empty()) {
                throw std::runtime_error(fmt::format("row {} of the file list is blank", row + 1));
            }
            const std::string path = std::string(trim_white_space(rows_[row][0]));
            if (is_safe_server_path(game_dir_, path)) {
                named_paths.push_back(path);
                row_of_named.push_back(row);
            }
        }
        if (const auto pair = first_pair_naming_one_file(host_platform(), named_paths)) {
            throw std::runtime_error(fmt::format(
                "rows {} ({}) and {} ({}) of the file list name the same file, so the list is refused",
                row_of_named[pair->first] + 1, printable_path(named_paths[pair->first]),
                row_of_named[pair->second] + 1, printable_path(named_paths[pair->second])));
        }
        for (std::size_t row = 0; row < rows_.size(); ++row) {
            const std::string path = std::string(trim_white_space(rows_[row][0]));
            decisions_.push_back(classify_row(path, repatch_all_off, game_dir_, guard));
            if (decisions_.back().rule == RowRule::Compared) {
                ++valid_count_;
            } else {
                log_skipped_row(decisions_.back(), path);
            }
        }
        logger().info("Total valid files to process (excluding skipped): {}", valid_count_);
        gui_.update_progress_bar(0.0);
    }

    // Starts hashing the files the comparison may need, in list order, up to
    // the first row it fails at. The cache answers for a file whose identity
    // is unchanged since it was read, whatever Repatch All holds; a full
    // check takes only what was read during its own run.
    void start_hashing() {
        previous_ = DigestCache::load(digest_cache_path(patcher_.config_dir));
        trust_.timestamp_step_ns = std::chrono::nanoseconds(patcher_.timings.timestamp_step).count();
        if (patcher_.full_check_since_ns_) {
            trust_.hashed_since_ns = *patcher_.full_check_since_ns_;
        } else if (patcher_.full_check) {
            trust_.hashed_since_ns = file_clock_now_ns();
        }
        std::set<std::string> listed_keys;
        job_of_row_.assign(rows_.size(), NO_JOB);
        for (std::size_t row = 0; row < rows_.size() && rows_[row].size() >= 2; ++row) {
            const std::string path = std::string(trim_white_space(rows_[row][0]));
            listed_keys.insert(digest_cache_key(path));
            if (decisions_[row].rule == RowRule::Compared && !is_exempt(path)) {
                job_of_row_[row] = row_of_job_.size();
                row_of_job_.push_back(row);
            }
        }
        const std::size_t threads =
            patcher_.hashing_threads == 0 ? default_hashing_threads() : patcher_.hashing_threads;
        hasher_.emplace(row_of_job_.size(), threads, [this](std::size_t job, std::vector<char>& block) {
            const std::size_t row = row_of_job_[job];
            const std::string key = digest_cache_key(trim_white_space(rows_[row][0]));
            return hash_for_verification(
                decisions_[row].file, block,
                [&](const FileIdentity& identity) { return previous_.find(key, identity, trust_); },
                [this] { return patcher_.cancel_event.is_set(); });
        });
        next_ = previous_;
        next_.keep_only(listed_keys);
        gui_.update_bytes_to_read(bytes_to_read());
    }

    // Second pass: checks every compared row against its file. A cancelled
    // check returns nothing to update; the run looks at the flag.
    FileStatus compare() {
        FileStatus status;
        for (std::size_t row = 0; row < rows_.size(); ++row) {
            if (patcher_.cancel_event.is_set()) {
                // What was read so far serves the next run.
                logger().info("The comparison was cancelled after {} of {} files.", processed_count_, valid_count_);
                save_cache();
                return FileStatus{};
            }
            compare_row(row, status);
        }
        logger().debug("{} of {} files validated, {} files skipped.", verified_count_, valid_count_,
                       skipped_count_);
        save_cache();
        return status;
    }

private:
    static constexpr std::size_t NO_JOB = static_cast<std::size_t>(-1);

    // The bytes of the files to hash that the digest cache cannot answer as
    // they stand now: what the comparison reads.
    [[nodiscard]] std::uint64_t bytes_to_read() const {
        std::uint64_t bytes = 0;
        for (const std::size_t row : row_of_job_) {
            const std::optional<FileIdentity> identity = read_file_identity(decisions_[row].file);
            if (identity && !previous_.find(digest_cache_key(trim_white_space(rows_[row][0])), *identity, trust_)) {
                bytes += identity->size;
            }
        }
        return bytes;
    }

    void compare_row(std::size_t row, FileStatus& status) {
        if (rows_[row].size() < 2) {
            throw std::runtime_error(fmt::format("row {} of the file list has no digest", row + 1));
        }
        // Digests are compared in uppercase; white space around them is kept, so a
        // padded digest never matches.
        FileEntry entry =
            patcher_.file_entry(std::string(trim_white_space(rows_[row][0])), ascii_upper(rows_[row][1]));
        const RowDecision& decision = decisions_[row];
        if (decision.rule != RowRule::Compared) {
            logger().debug("Checking file: {}", printable_path(entry.path));
            log_skipped_row(decision, entry.path);
            ++skipped_count_;
            return;
        }
        // Every job is taken, in order, even when its row needs no digest.
        std::optional<HashOutcome> outcome;
        if (job_of_row_[row] != NO_JOB) {
            outcome = hasher_->take(job_of_row_[row]);
            if (outcome->stopped) {
                return;  // the cancel flag is set: the check ends before the next row
            }
        }
        const fs::path& local_path = decision.file;
        logger().debug("Checking file: {}", from_fs_path(local_path));
        if (!exists_quietly(local_path)) {
            logger().debug("File missing: {}", entry.path);
            status.missing.push_back(std::move(entry));
        } else if (is_exempt(entry.path)) {
            ++skipped_count_;
            logger().debug("File exempt from checking: {}", entry.path);
        } else {
            // A cached digest was not computed now: nothing to log for it.
            const std::optional<std::string> digest =
                outcome->from_cache ? outcome->hash.digest : log_file_hash(local_path, outcome->hash);
            if (digest && outcome->identity) {
                next_.remember(digest_cache_key(entry.path), *outcome->identity, outcome->hashed_ns, *digest);
            }
            if (digest != entry.expected_hash) {
                logger().debug("File changed: {}", entry.path);
                status.changed.push_back(std::move(entry));
            } else {
                ++verified_count_;
                logger().debug("File verified: {}", entry.path);
            }
        }
        ++processed_count_;
        gui_.update_progress_bar(static_cast<double>(processed_count_) / static_cast<double>(valid_count_) * 100.0);
    }

    void save_cache() {
        if (next_.unsaved()) {
            (void)next_.save(digest_cache_path(patcher_.config_dir));
        }
    }

    Patcher& patcher_;
    ProgressSink& gui_;
    const std::vector<CsvRecord> rows_;
    const fs::path game_dir_;
    std::vector<RowDecision> decisions_;  // per row, from classify_rows
    std::size_t valid_count_ = 0;         // rows to compare
    // Per row up to the first without a digest: its hashing job (NO_JOB: not hashed).
    std::vector<std::size_t> job_of_row_;
    std::vector<std::size_t> row_of_job_;
    DigestCache previous_;  // as loaded: what the hashing threads look up
    CacheTrust trust_;
    DigestCache next_;  // what the next run finds
    // Declared last: destroyed (its workers stopped and joined) before what they read.
    std::optional<OrderedHasher> hasher_;
    std::size_t processed_count_ = 0;
    std::size_t verified_count_ = 0;
    std::size_t skipped_count_ = 0;
};

FileStatus Patcher::check_file_status(ProgressSink& gui) {
    // Read once: the window may change the switch while the check runs.
    const bool repatch_all_off = setting_equals(settings.get(REPATCH_ALL_KEY), 0);
    const fs::path game = game_dir();
    try {
        const GameFolderGuard guard(game, config_dir);
        Comparison comparison(*this, gui, file_list_rows(), game);
        comparison.classify_rows(repatch_all_off, guard);
        comparison.start_hashing();
        return comparison.compare();
    } catch (const std::exception& error) {
        logger().error("Failed to check file status: {}", error.what());
        FileStatus failed;
        failed.failure = fmt::format("Failed to check file status: {}", error.what());
        return failed;
    }
}

std::optional<std::string> Patcher::get_expected_hash(const std::string& relative_path) {
    try {
        for (const CsvRecord& row : file_list_rows()) {
            if (row.size() >= 2 && trim_white_space(row[0]) == relative_path) {
                return ascii_upper(row[1]);
            }
        }
        return std::nullopt;
    } catch (const std::exception& error) {
        logger().error("Failed to read the file list {}: {}", from_fs_path(local_file_list_path()), error.what());
        return std::nullopt;
    }
}

}  // namespace dorazo
