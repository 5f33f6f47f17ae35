#pragma once

#include <string>
#include <vector>

namespace dorazo {

// Fetches the retired-file list and returns the first field of every record.
// A failed fetch logs and returns an empty list; a malformed list (an empty
// line, an unterminated quote) throws std::runtime_error to the caller.
[[nodiscard]] std::vector<std::string> load_files_to_archive_from_csv(const std::string& arc_url);

// Renames every listed item of the game directory to "<name>.archive".
// Failures of single entries are logged; a malformed list propagates.
void archive_files(const std::string& everquest_dir);

}  // namespace dorazo
