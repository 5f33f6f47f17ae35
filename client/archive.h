#pragma once
// Retired-file archiving: the server's list of retired client files, and the
// renaming of each listed item of the game directory to "<name>.archive".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/signature.h"

namespace dorazo {

// Fetches the retired-file list (10 s to connect, 30 s in all) and returns
// the first field of every record, in list order. A failed fetch logs
// "Error fetching the CSV: ..." and returns an empty list; a malformed list
// (an empty line, an open quote, text that is not in its declared character
// set) throws std::runtime_error to the caller. Patch worker thread.
// With `list_public_key`, the list counts only when its signature (its
// address plus ".sig") verifies over the bytes received: otherwise the fetch
// has failed, and nothing is renamed.
[[nodiscard]] std::vector<std::string> load_files_to_archive_from_csv(
    const std::string& arc_url, const std::optional<std::string>& list_public_key = list_public_key_in_force());

// Renames every listed item of the game directory to "<name>.archive",
// replacing an older archive file; entries that are absolute, empty, "." or
// lead out of the directory are skipped. An archive name taken by a directory
// is refused (that entry fails, the older archive stays). Failures of single
// entries are logged; a malformed list propagates. Returns false when the
// list was refused (with `list_public_key`, its signature is missing or does
// not verify; nothing was renamed), true otherwise. Patch worker thread.
bool archive_files(const std::string& everquest_dir, const std::string& arc_url,
                   const std::optional<std::string>& list_public_key = list_public_key_in_force());
// The same with the retired-file list of start-up's patch server.
bool archive_files(const std::string& everquest_dir);

// The list body as UTF-8: decoded by the charset of `content_type` (UTF-8,
// ISO-8859-1/Latin-1, US-ASCII, Windows-1252), ISO-8859-1 for a text type
// without one, UTF-8 otherwise. Throws std::runtime_error when the body is
// not valid in that character set.
[[nodiscard]] std::string decode_list_body(std::string_view body, std::string_view content_type);

// The entries of a decoded list. Throws std::runtime_error when it is malformed.
[[nodiscard]] std::vector<std::string> parse_retired_list(std::string_view text);

}  // namespace dorazo
