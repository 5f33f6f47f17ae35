#pragma once
// Rules for the relative paths the patch server hands out: which ones may be
// acted on, where a game file is fetched from, and the names of in-flight
// downloads. The textual rules are pure functions, so both platform flavours
// are tested on any machine; GameFolderGuard and escaping_link look at the
// real file system, where links can lead anywhere.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/platform.h"

namespace dorazo {

// True when a path from the server may be acted on below `base`: it holds no
// refused character, is not absolute and, joined to `base` and normalised,
// lies strictly below it (not `base` itself, not outside it) by the rules of
// BOTH Windows and POSIX. The same file list serves every platform, so a path
// that would escape on one of them is refused on all.
[[nodiscard]] bool is_safe_server_path(std::string_view base, std::string_view relative);

// True when the path holds NUL or another control character (below 0x20):
// the system calls would cut the name at a NUL, and Windows file systems take
// none of them in a name.
[[nodiscard]] bool has_refused_character(std::string_view path);

// The path for a log line: control characters written as \xNN, so a refused
// name shows what it holds.
[[nodiscard]] std::string printable_path(std::string_view path);

// Why acting on `item` would leave `root`, or nullopt when it stays inside:
// the item's parent folder, with every link resolved, must lie in the real
// location of `root`. The reason names the link that leads out. `item` is a
// path below `root` that has passed the textual checks. Any thread.
[[nodiscard]] std::optional<std::string> escaping_link(const std::filesystem::path& root,
                                                       const std::filesystem::path& item);

// The checks of an item of the game directory against the real file system:
// no link may lead it out of the game directory, and it must not be, lie in
// or hold the patcher's own configuration directory (which may lie inside
// the game directory). Resolves both directories once, at construction.
class GameFolderGuard {
public:
    GameFolderGuard(const std::filesystem::path& game_dir, const std::filesystem::path& config_dir);
    // nullopt when `item` (a path below the game directory that passed the
    // textual checks) may be acted on; otherwise the reason, for a log line.
    [[nodiscard]] std::optional<std::string> refusal(const std::filesystem::path& item) const;

private:
    std::filesystem::path game_dir_;
    std::filesystem::path game_real_;
    std::filesystem::path config_real_;
};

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
