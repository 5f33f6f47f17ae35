#pragma once
// Where a path may be acted on in the game folder: the textual rules for a
// relative path (pure functions, so both platform flavours are tested on any
// machine), and GameFolderGuard and escaping_link, which look at the real
// file system, where links can lead anywhere. Both the patch run and the
// client's upkeep stand on these.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/platform.h"

namespace dorazo {

// True when a path from the server may be acted on below `base`: it holds no
// refused character, is not absolute and, joined to `base` and normalised,
// lies strictly below it (not `base` itself, not outside it) by the rules of
// BOTH Windows and POSIX. The same file list serves every platform, so a path
// that would escape on one of them is refused on all.
[[nodiscard]] bool is_safe_server_path(const std::filesystem::path& base, std::string_view relative);

// What a path from the server names below `folder` (a normal folder), by the
// running system's rules. Only for a path is_safe_server_path accepted.
[[nodiscard]] std::filesystem::path path_below(const std::filesystem::path& folder, std::string_view relative);

// The one spelling of the file a listed path names on `platform`: the path
// normalised (so "sub//a.txt", "./sub/a.txt" and "x/../sub/a.txt" are
// "sub/a.txt"), and on Windows, whose file systems hold EQGAME.EXE and
// eqgame.exe as one file and drop trailing dots and blanks, with ASCII
// letters in lowercase and those dots and blanks removed as Windows does.
// Two paths name one file there exactly when their keys are equal. Letters
// beyond ASCII are compared as written.
[[nodiscard]] std::string listed_file_key(Platform platform, std::string_view relative);

// The first two of `paths` that name one file on `platform` (by
// listed_file_key), as their indexes, the earlier first; nullopt when each
// names a file of its own. A list with such a pair would download both, and
// whichever finished last would be the file.
[[nodiscard]] std::optional<std::pair<std::size_t, std::size_t>> first_pair_naming_one_file(
    Platform platform, const std::vector<std::string>& paths);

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

}  // namespace dorazo
