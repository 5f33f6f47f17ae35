#pragma once
// Rules for the relative paths the patch server hands out: where a game file
// is fetched from and the names of in-flight downloads. Pure functions, so
// both platform flavours are tested on any machine. Which paths may be acted
// on at all is app/safe_paths.h.

#include <string>
#include <string_view>

#include "app/platform.h"

namespace dorazo {

// The address of a game file: `base_url` (ending in "/") followed by the
// percent-encoded path. On Windows every backslash becomes "/" first; on
// other platforms a backslash is part of a name and is encoded.
[[nodiscard]] std::string download_address(Platform platform, std::string_view base_url,
                                           std::string_view relative_path);

// The last component of a relative path ("abysmal.txt" for maps\abysmal.txt
// on Windows; on POSIX only "/" separates folders).
[[nodiscard]] std::string last_path_component(Platform platform, std::string_view relative_path);

// The name of an in-flight download in the folder of in-flight downloads:
// "temp_" + last component + ".part" + slot. Each download worker has its own
// slot, so two downloads in flight at once never share a name, even when
// their paths end in the same file name.
[[nodiscard]] std::string temporary_download_name(Platform platform, std::string_view relative_path, unsigned slot);

// True for a name temporary_download_name can produce: an unfinished,
// unverified download that must never be installed.
[[nodiscard]] bool is_temporary_download_name(std::string_view file_name);

// The folder of in-flight downloads: "incoming" beside the staging folder,
// so no listed path, which lands below the staging folder, can ever name one.
[[nodiscard]] std::string incoming_dir_for(Platform platform, std::string_view staging_dir);

}  // namespace dorazo
