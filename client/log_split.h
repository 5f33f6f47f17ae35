#pragma once

#include <cstdint>
#include <string>

namespace dorazo {

// Splits every eqlog_<name>_dorazo.txt of the game directory larger than
// max_size_mb megabytes into numbered pieces. Failures of listing the
// directory or reading a size propagate (std::filesystem::filesystem_error).
void split_logs(const std::string& everquest_dir, long long max_size_mb);

// Splits one log into pieces below max_size bytes each (counted with one byte
// per line end), numbered from start_split_number, then deletes the log.
// Never throws.
void split_log_file(const std::string& log_path, std::uint64_t max_size, long long start_split_number);

[[nodiscard]] std::string extract_unique_name(const std::string& log_file);
[[nodiscard]] long long get_highest_split_number(const std::string& everquest_dir, const std::string& character_name);

}  // namespace dorazo
