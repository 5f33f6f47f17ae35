#pragma once
// Chat-log splitting: every eqlog_<name>_dorazo.txt of the game directory
// larger than the limit is cut, between lines, into numbered pieces
// eqlog_<name>_00001.txt, ... beside it, and then deleted.
//
// The log is streamed, never held whole. Pieces are written under temporary
// names, each created exclusively, and get their final names only once the
// whole log has been read and found to be UTF-8; a final name is never
// written over (a taken number is skipped). The log is then deleted only if
// it is still exactly what was read; a log that changed meanwhile (the client
// appended to it) or that cannot be deleted is kept whole and its new pieces
// are removed again, so a later run splits it and no line is lost or doubled.
// The log itself is never renamed or rewritten.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform.h"

namespace dorazo {

// Splits every log of the game directory larger than max_size_mb megabytes.
// Failures of listing the directory or reading a size propagate
// (std::filesystem::filesystem_error); a failed split of one log is logged
// and the next log is looked at. Patch worker thread.
void split_logs(const std::string& everquest_dir, long long max_size_mb);

// Splits one log into pieces below max_size counted bytes each (a line end
// counts one byte; a single longer line makes a piece of its own), numbered
// from start_split_number, then deletes the log; when the log changed or
// cannot be deleted, the pieces are removed again. Never throws.
void split_log_file(const std::string& log_path, std::uint64_t max_size, long long start_split_number);

// The split limit in bytes for a limit in megabytes: negative counts as 0,
// and a limit too large to count in bytes saturates (no log exceeds it).
[[nodiscard]] std::uint64_t split_limit_bytes(long long max_size_mb);

// The name under which a piece of the log `log_name` is written before it
// gets its number: "." + log_name + ".split-<process>-<counter>.part".
[[nodiscard]] std::string split_temporary_name(const std::string& log_name, unsigned long process,
                                               unsigned long counter);

// True only for names split_temporary_name makes for a log file name.
[[nodiscard]] bool is_split_temporary_name(std::string_view name);

// Removes the split's own temporaries left in the game directory by a run
// that was stopped (regular files whose name is_split_temporary_name; never
// anything else). Logs each removal; never throws. Patch worker thread, one
// run at a time (the single-instance lock keeps other processes out).
void sweep_split_temporaries(const std::string& everquest_dir);

// The character name of a log file name: "eqlog_" and then "_dorazo.txt" removed.
[[nodiscard]] std::string extract_unique_name(const std::string& log_file);

// The highest number among the character's pieces in the game directory
// (eqlog_<name>_<five digits>.txt, anything after it allowed), or 0. Throws
// std::filesystem::filesystem_error when the directory cannot be listed.
[[nodiscard]] long long get_highest_split_number(const std::string& everquest_dir, const std::string& character_name);

// True for "eqlog_<name>_dorazo.txt" (case-sensitive).
[[nodiscard]] bool is_log_file_name(std::string_view file_name);

// The path of a log's piece: the file name's stem cut at its last "_", then
// "_", the number in at least five digits and the extension.
[[nodiscard]] std::string piece_path(const std::string& log_path, long long number);

// One piece as it goes to disk on a platform, with its counted size.
struct LogPiece {
    std::string bytes;
    std::uint64_t counted_size = 0;
    friend bool operator==(const LogPiece&, const LogPiece&) = default;
};

// The pieces split_log_file writes for a log's bytes on a platform, computed
// in memory through the same streaming code (buffer_size is the read block).
// Throws std::runtime_error when the bytes are not UTF-8.
[[nodiscard]] std::vector<LogPiece> split_log_text(Platform platform, std::string_view log_bytes,
                                                   std::uint64_t max_size,
                                                   std::size_t buffer_size = std::size_t{128} << 10);

// Runs `hook` with the log's path once its pieces are named and before the
// log is looked at again and deleted (tests: a client writing meanwhile, or
// holding the log).
void set_before_log_removal_hook_for_testing(std::function<void(const std::string&)> hook);

}  // namespace dorazo
