// The chat-log split's directory driver: which files are logs, their
// numbering, and the leftovers of a stopped split.
#include "client/log_split.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#include "app/constants.h"
#include "app/log.h"

namespace dorazo {

namespace fs = std::filesystem;

namespace {

// A log file name is LOG_PREFIX, the character's name, then this suffix; is_log_file_name needs
// both ends, and extract_unique_name strips every occurrence of each.
constexpr std::string_view LOG_SUFFIX = "_dorazo.txt";

// True for prefix, five digits, ".txt", and anything after that; the 9 is those five digits plus
// the four characters of ".txt".
bool is_piece_of(std::string_view name, std::string_view prefix) {
    // The length test comes first, so rest[0] to rest[8] are always inside the name.
    if (!name.starts_with(prefix) || name.size() < prefix.size() + 9) {
        return false;
    }
    const std::string_view rest = name.substr(prefix.size());
    for (std::size_t i = 0; i < 5; ++i) {
        if (rest[i] < '0' || rest[i] > '9') {
            return false;
        }
    }
    return rest.substr(5, 4) == ".txt";
}

std::string remove_all(std::string text, std::string_view what) {
    std::string result;
    std::size_t start = 0;
    while (true) {
        const std::size_t found = text.find(what, start);
        if (found == std::string::npos) {
            result.append(text, start);
            return result;
        }
        // Copies the text before each match and resumes after it, so removed text is never scanned
        // again.
        result.append(text, start, found - start);
        start = found + what.size();
    }
}

}  // namespace

bool is_log_file_name(std::string_view file_name) {
    return file_name.starts_with(LOG_PREFIX) && file_name.ends_with(LOG_SUFFIX);
}

std::string extract_unique_name(const std::string& log_file) {
    // For example, "eqlog_bob_dorazo.txt" becomes "bob_dorazo.txt", then "bob"; a name that
    // repeats either part loses those copies too.
    return remove_all(remove_all(log_file, LOG_PREFIX), LOG_SUFFIX);
}

long long get_highest_split_number(const fs::path& everquest_dir, const std::string& character_name) {
    const std::string prefix = std::string(LOG_PREFIX) + character_name + "_";
    // Stays 0 when the character has no pieces, so split_logs numbers the first piece 1.
    long long highest = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(everquest_dir)) {
        const std::string name = from_fs_path(entry.path().filename());
        if (is_piece_of(name, prefix)) {
            // is_piece_of has checked that these five characters are digits, so stoll succeeds and
            // the result is at most 99999.
            highest = std::max(highest, std::stoll(name.substr(prefix.size(), 5)));
        }
    }
    logger().debug("Highest split number for {} is: {}", character_name, highest);
    return highest;
}

std::uint64_t split_limit_bytes(long long max_size_mb) {
    // A zero or negative limit gives 0, so every log with at least one byte is larger than the
    // limit and gets split.
    if (max_size_mb <= 0) {
        return 0;
    }
    // Megabytes beyond what 64 bits can count in bytes: no log is that large.
    constexpr std::uint64_t LARGEST = std::numeric_limits<std::uint64_t>::max() >> 20;
    const auto megabytes = static_cast<std::uint64_t>(max_size_mb);
    // For example, 100 becomes 100 << 20 = 104857600 bytes; above LARGEST the shift would drop
    // high bits, so the result saturates instead.
    return megabytes > LARGEST ? std::numeric_limits<std::uint64_t>::max() : megabytes << 20;
}

void sweep_split_temporaries(const fs::path& everquest_dir) {
    std::error_code error;
    // Errors go into error codes, so a failed listing or step ends the sweep without throwing.
    for (fs::directory_iterator it(everquest_dir, error), end; !error && it != end; it.increment(error)) {
        const std::string name = from_fs_path(it->path().filename());
        std::error_code status_error;
        // A failed status check counts as not a regular file, so that entry is skipped; symbolic
        // links are never removed.
        if (!is_split_temporary_name(name) || !it->is_regular_file(status_error) || it->is_symlink(status_error)) {
            continue;
        }
        std::error_code remove_error;
        // remove returns false with no error when the file is already gone; that case logs
        // nothing.
        if (fs::remove(it->path(), remove_error)) {
            logger().info("Removed leftover temporary file {} of an earlier log split.", from_fs_path(it->path()));
        } else if (remove_error) {
            logger().warn("Failed to remove leftover temporary file {}: {}", from_fs_path(it->path()),
                          remove_error.message());
        }
    }
}

void split_logs(const fs::path& everquest_dir, long long max_size_mb, const BeforeLogRemoval& before_removal) {
    logger().info("Checking logs in: {}", from_fs_path(everquest_dir));
    logger().info("Max log file size for splitting: {} MB", max_size_mb);
    const std::uint64_t limit = split_limit_bytes(max_size_mb);

    // Pieces of a split stopped by a crash or a kill; the logs they came from are still whole.
    sweep_split_temporaries(everquest_dir);

    // One listing, worked through in the order the file system gives it.
    std::vector<fs::path> logs;
    // The listing is collected before any split runs, so files created and removed while splitting
    // are not met by a live iterator.
    for (const fs::directory_entry& entry : fs::directory_iterator(everquest_dir)) {
        if (is_log_file_name(from_fs_path(entry.path().filename())) && !entry.is_directory()) {
            logs.push_back(entry.path());
        }
    }
    for (const fs::path& log : logs) {
        const std::string name = from_fs_path(log.filename());
        // Recomputed for each log, so this count includes pieces named earlier in the same run.
        const long long highest = get_highest_split_number(everquest_dir, extract_unique_name(name));
        const std::uint64_t size = fs::file_size(log);
        logger().debug("Log file: {}, Size: {} bytes", from_fs_path(log), size);
        // The test is strictly greater, so a log exactly at the limit is kept whole.
        if (size > limit) {
            logger().info("Splitting log file: {}, Size: {} bytes.", name, size);
            // split_log_file logs its own failures, so one bad log does not stop the loop;
            // file_size above can still throw.
            split_log_file(log, limit, highest + 1, before_removal);
        } else {
            logger().info("Log file {} does not exceed max size of {} MB. No split required.", name, max_size_mb);
        }
    }
}

void split_log_file(const std::string& log_path, std::uint64_t max_size, long long start_split_number) {
    // An empty BeforeLogRemoval makes split_log_file skip the hook.
    split_log_file(to_fs_path(log_path), max_size, start_split_number, BeforeLogRemoval{});
}

std::string piece_path(const std::string& log_path, long long number) {
    return from_fs_path(piece_file(to_fs_path(log_path), number));
}

}  // namespace dorazo
