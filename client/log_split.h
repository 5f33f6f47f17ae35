#pragma once
// Chat-log splitting: every eqlog_<name>_dorazo.txt of the game directory
// larger than the limit is cut, between lines, into numbered pieces
// eqlog_<name>_00001.txt, ... beside it, and then deleted.
//
// Three files do it: the directory driver (log_split.cpp: which files are
// logs, their numbering, leftovers of a stopped split), the naming
// transaction (log_pieces.h: pieces written under temporary names, named
// only once the whole log is read and found UTF-8, the log deleted only if
// unchanged) and the streaming splitter itself (log_splitter.h). The log is
// streamed, never held whole, and never renamed or rewritten; a log that
// changed meanwhile or cannot be deleted is kept whole and its new pieces
// are removed again, so no line is lost or doubled.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "client/log_pieces.h"    // BeforeLogRemoval
#include "client/log_splitter.h"  // split_log_text, LogPiece

namespace dorazo {

// Splits every log of the game directory larger than max_size_mb megabytes.
// Failures of listing the directory or reading a size propagate
// (std::filesystem::filesystem_error); a failed split of one log is logged
// and the next log is looked at. `before_removal` runs before each split log
// is deleted. Patch worker thread.
void split_logs(const std::filesystem::path& everquest_dir, long long max_size_mb,
                const BeforeLogRemoval& before_removal = {});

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
void sweep_split_temporaries(const std::filesystem::path& everquest_dir);

// The character name of a log file name: "eqlog_" and then "_dorazo.txt" removed.
[[nodiscard]] std::string extract_unique_name(const std::string& log_file);

// The highest number among the character's pieces in the game directory
// (eqlog_<name>_<five digits>.txt, anything after it allowed), or 0. Throws
// std::filesystem::filesystem_error when the directory cannot be listed.
[[nodiscard]] long long get_highest_split_number(const std::filesystem::path& everquest_dir,
                                               const std::string& character_name);

// True for "eqlog_<name>_dorazo.txt" (case-sensitive).
[[nodiscard]] bool is_log_file_name(std::string_view file_name);

// The path of a log's piece: the file name's stem cut at its last "_", then
// "_", the number in at least five digits and the extension.
[[nodiscard]] std::string piece_path(const std::string& log_path, long long number);

}  // namespace dorazo
