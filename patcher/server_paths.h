#pragma once
// Rules for the relative paths the patch server hands out: which ones may be
// acted on, where a game file is fetched from, and the names of in-flight
// downloads in the staging folder. Pure functions, so both platform flavours
// are tested on any machine.

#include <string>
#include <string_view>

#include "app/platform.h"

namespace dorazo {

// True when a path from the server may be acted on below `base`: it is not
// absolute and, joined to `base` and normalised, lies strictly below it (not
// `base` itself, not outside it) by the rules of BOTH Windows and POSIX. The
// same file list serves every platform, so a path that would escape on one of
// them is refused on all.
[[nodiscard]] bool is_safe_server_path(std::string_view base, std::string_view relative);

// The address of a game file: `base_url` (ending in "/") followed by the
// percent-encoded path. On Windows every backslash becomes "/" first; on
// other platforms a backslash is part of a name and is encoded.
[[nodiscard]] std::string download_address(Platform platform, std::string_view base_url,
                                           std::string_view relative_path);

// The last component of a relative path ("abysmal.txt" for maps\abysmal.txt
// on Windows; on POSIX only "/" separates folders).
[[nodiscard]] std::string last_path_component(Platform platform, std::string_view relative_path);

// The name of an in-flight download in the staging folder's root:
// "temp_" + last component + ".part" + slot. Each download worker has its own
// slot, so two downloads in flight at once never share a name, even when
// their paths end in the same file name.
[[nodiscard]] std::string temporary_download_name(Platform platform, std::string_view relative_path, unsigned slot);

// True for a name temporary_download_name can produce: an unfinished,
// unverified download that must never be installed.
[[nodiscard]] bool is_temporary_download_name(std::string_view file_name);

}  // namespace dorazo
