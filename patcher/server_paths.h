#pragma once
// Rules for the relative paths the patch server hands out: where a game file
// is fetched from and the names of in-flight downloads, pure functions of the
// platform, so both flavours are tested on any machine; and the folder those
// downloads live in. Which paths may be acted on at all, and the file a path
// names below a folder, is app/safe_paths.h.

#include <filesystem>
#include <optional>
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

// The name of an in-flight download of a relative path with its digests:
// TEMP_FILE_PREFIX + the path's last component + "." + 16 hexadecimal digits
// of a SHA-256 of the normalised path and the digests + ".part". A later run
// finds the partial of the same file and version by this name, and two
// listed paths (two readme.txt files in different folders) never share one.
// With `slot`, "-<slot>" comes before ".part": the name of a download that
// cannot have the plain one (another in flight already has it), never resumed.
[[nodiscard]] std::string partial_download_name(Platform platform, std::string_view relative_path,
                                                std::string_view md5, const std::optional<std::string>& sha256,
                                                std::optional<unsigned> slot = std::nullopt);

// The folder of in-flight downloads: "incoming" beside the staging folder,
// so no listed path, which lands below the staging folder, can ever name one.
[[nodiscard]] std::filesystem::path incoming_dir_for(const std::filesystem::path& staging_dir);

}  // namespace dorazo
