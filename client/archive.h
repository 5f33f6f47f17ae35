#pragma once
// Retired-file archiving: the server's list of retired client files, and the
// renaming of each listed item of the game directory to "<name>.archive".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/release_statement.h"
#include "app/retry_policy.h"

namespace dorazo {

// How the retired-file list is asked for outside a run: 10 s to connect, 30 s
// in all, a transient failure retried after 1, 2 and 4 s (spread at random).
[[nodiscard]] const ListRequests& standalone_retired_list_requests();

// Fetches the retired-file list as `requests` says (asked for as list_request
// asks, at an address no cache has seen; a transient failure retried, a
// stalled transfer given up for the next address) and returns
// the first field of every record, in list order. A failed fetch logs
// "Error fetching the CSV: ..." and returns an empty list (so does a run
// cancelled meanwhile); a malformed list
// (an empty line, an open quote, text that is not in its declared character
// set) throws std::runtime_error to the caller, and so does a list that is
// refused: one longer than MAX_RETIRED_LIST_SIZE, or, with `expected` (what
// the release statement of a build with the operator's key gives), one of
// another SHA-256 or size. Such a list is UTF-8 whatever the server
// declares: the statement speaks for its bytes, not for a header. Patch
// worker thread.
[[nodiscard]] std::vector<std::string> load_files_to_archive_from_csv(
    const std::string& arc_url, const std::optional<ReleasedFile>& expected = std::nullopt);
// The same from the first of `arc_urls` that delivers a list that is taken:
// each failed fetch but the last logs "Error fetching the CSV: ...; trying
// the next mirror.", and a mirror whose list is refused or malformed is set
// aside ("Mirror ... set aside for the rest of the run: ...") and the next
// asked. Only when no mirror delivers one is a refused list thrown.
[[nodiscard]] std::vector<std::string> load_files_to_archive_from_csv(
    const std::vector<std::string>& arc_urls, const std::optional<ReleasedFile>& expected = std::nullopt,
    const ListRequests& requests = standalone_retired_list_requests());

// Renames every listed item of the game directory to "<name>.archive" (never
// one the current file list in the configuration directory `config_dir` holds),
// replacing an older archive file; entries that are absolute, empty, "." or
// lead out of the directory are skipped. An archive name taken by a directory
// is refused (that entry fails, the older archive stays). Failures of single
// entries are logged; a malformed or refused list propagates, and nothing is
// renamed. Returns true once the list was acted on. Patch worker thread.
bool archive_files(const std::filesystem::path& everquest_dir, const std::filesystem::path& config_dir,
                   const std::string& arc_url, const std::optional<ReleasedFile>& expected = std::nullopt);
// The same with the list from the first of `arc_urls` (the addresses of the
// list on the patch server's mirrors, in order) that delivers one that is
// taken; a refused or malformed list propagates only when no mirror serves one.
bool archive_files(const std::filesystem::path& everquest_dir, const std::filesystem::path& config_dir,
                   const std::vector<std::string>& arc_urls,
                   const std::optional<ReleasedFile>& expected = std::nullopt,
                   const ListRequests& requests = standalone_retired_list_requests());
// The same with the retired-file list of start-up's patch server.
bool archive_files(const std::filesystem::path& everquest_dir, const std::filesystem::path& config_dir);

// The list body as UTF-8: as it is when it is valid UTF-8 (the server's
// lists are written as UTF-8, whatever a header declares); otherwise decoded
// by the charset of `content_type` (ISO-8859-1/Latin-1, US-ASCII,
// Windows-1252), ISO-8859-1 for a text type without one. Throws
// std::runtime_error when the body is not valid in that character set.
[[nodiscard]] std::string decode_list_body(std::string_view body, std::string_view content_type);

// The entries of a decoded list. Throws std::runtime_error when it is malformed.
[[nodiscard]] std::vector<std::string> parse_retired_list(std::string_view text);

}  // namespace dorazo
