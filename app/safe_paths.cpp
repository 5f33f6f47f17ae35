/*
 * Checks paths named by the server, first as text, then against the real file system.
 * is_safe_server_path applies both the Windows and the POSIX rules. listed_file_key folds a path
 * to its one spelling per platform, and first_pair_naming_one_file finds duplicates by that key.
 * real_location resolves links and is_within compares component by component. escaping_link and
 * GameFolderGuard build on these two. The guard resolves the game and configuration folders once,
 * so each refusal resolves only the item's folder.
 */
#include "app/safe_paths.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <system_error>

#include <fmt/format.h>

#include "app/native_file.h"
#include "app/platform.h"
#include "app/text.h"

namespace dorazo {

namespace fs = std::filesystem;

namespace {

// Where a path really lies: the part that exists with every link resolved,
// the rest appended as written. Falls back to the path itself, normalised.
fs::path real_location(const fs::path& path) {
    std::error_code error;
    // Normalising removes "." and ".." parts before links are resolved; when absolute fails, the
    // path is only normalised.
    const fs::path absolute = fs::absolute(path, error).lexically_normal();
    if (error) {
        return path.lexically_normal();
    }
    // When resolve_links gives nothing, the absolute normalised path stands.
    return resolve_links(absolute).value_or(absolute);
}

// True when `path` is `root` or lies below it, compared component by component.
bool is_within(const fs::path& root, const fs::path& path) {
    auto inside = path.begin();
    for (auto part = root.begin(); part != root.end(); ++part, ++inside) {
        // A root such as "/game/" ends in an empty element; reaching it means every named part
        // matched.
        if (part->empty() && std::next(part) == root.end()) {
            return true;  // a trailing separator
        }
        // Comparing whole parts keeps "/gamedata" from counting as inside "/game", as a string
        // prefix would.
        if (inside == path.end() || *inside != *part) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool is_safe_server_path(const fs::path& base, std::string_view relative) {
    // The rules are textual, so that both platforms' are applied on either.
    const std::string base_text = from_fs_path(base);
    return !has_refused_character(relative) && is_strictly_below(Platform::Windows, base_text, relative) &&
           is_strictly_below(Platform::Posix, base_text, relative);
}

fs::path path_below(const fs::path& folder, std::string_view relative) {
    return normal_folder(folder / to_fs_path(normalize_path(host_platform(), relative)));
}

std::string listed_file_key(Platform platform, std::string_view relative) {
    const std::string normal = normalize_path(platform, relative);
    if (platform != Platform::Windows) {
        return normal;
    }
    // Windows' own path normalisation: the last name loses every trailing
    // dot and blank, a folder's name one trailing dot.
    std::string key;
    std::size_t start = 0;
    // `<=` gives an empty last name one pass too. For example, "Sub.\File. " becomes "Sub" plus a
    // separator, then "File", so the key is "sub\file".
    while (start <= normal.size()) {
        const std::size_t end = std::min(normal.find('\\', start), normal.size());
        std::string_view name = std::string_view(normal).substr(start, end - start);
        if (name != "..") {
            if (end == normal.size()) {
                const std::size_t kept = name.find_last_not_of(". ");
                // A last name made only of dots and blanks becomes empty.
                name = name.substr(0, kept == std::string_view::npos ? 0 : kept + 1);
            } else if (name.ends_with('.') && !name.ends_with("..")) {
                name.remove_suffix(1);
            }
        }
        key += ascii_lower(name);
        if (end < normal.size()) {
            key += '\\';
        }
        start = end + 1;
    }
    return key;
}

std::optional<std::pair<std::size_t, std::size_t>> first_pair_naming_one_file(Platform platform,
                                                                              const std::vector<std::string>& paths) {
    std::map<std::string, std::size_t> first_of_key;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // emplace leaves an existing key alone, so `found` holds the first index. For example,
        // ["A.txt", "b", "a.TXT"] on Windows gives (0, 2).
        const auto [found, inserted] = first_of_key.emplace(listed_file_key(platform, paths[i]), i);
        if (!inserted) {
            return std::pair(found->second, i);
        }
    }
    return std::nullopt;
}

bool has_refused_character(std::string_view path) {
    // The cast keeps bytes from 0x80 up, as in UTF-8 names, from comparing as negative and being
    // refused.
    return std::any_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

std::string printable_path(std::string_view path) {
    std::string printable;
    printable.reserve(path.size());
    for (const char c : path) {
        if (static_cast<unsigned char>(c) < 0x20) {
            // A tab, for example, is written as \x09.
            printable += fmt::format("\\x{:02X}", static_cast<unsigned char>(c));
        } else {
            printable += c;
        }
    }
    return printable;
}

std::optional<std::string> escaping_link(const fs::path& root, const fs::path& item) {
    const fs::path root_real = real_location(root);
    const fs::path folder = item.parent_path();
    if (is_within(root_real, real_location(folder))) {
        return std::nullopt;
    }
    // The first folder on the way down from `root` whose real location is
    // outside is the link (a symbolic link or a junction) that leads out.
    fs::path link = root;
    // Walks down from `root` one part at a time, so that the message names the first link that
    // leads out.
    for (const fs::path& part : folder.lexically_relative(root)) {
        link /= part;
        const fs::path target = real_location(link);
        if (!is_within(root_real, target)) {
            return fmt::format("the link {} leads out of {} to {}", from_fs_path(link), from_fs_path(root),
                               from_fs_path(target));
        }
    }
    // Used when no single step on the way down is found outside.
    return fmt::format("its folder {} lies outside {}", from_fs_path(folder), from_fs_path(root));
}

GameFolderGuard::GameFolderGuard(const fs::path& game_dir, const fs::path& config_dir)
    : game_dir_(game_dir), game_real_(real_location(game_dir)), config_real_(real_location(config_dir)) {}

std::optional<std::string> GameFolderGuard::refusal(const fs::path& item) const {
    const fs::path folder_real = real_location(item.parent_path());
    if (!is_within(game_real_, folder_real)) {
        // escaping_link resolves again, from the unresolved game folder, to name the link.
        return escaping_link(game_dir_, item);
    }
    const fs::path item_real = folder_real / item.filename();
    const std::string config = from_fs_path(config_real_);
    // Three cases: with the configuration at /g/a/cfg, the item /g/a/cfg is it, /g/a/cfg/x lies in
    // it and /g/a holds it.
    if (item_real == config_real_) {
        return fmt::format("it is the patcher's own folder {}", config);
    }
    if (is_within(config_real_, item_real)) {
        return fmt::format("it lies in the patcher's own folder {}", config);
    }
    if (is_within(item_real, config_real_)) {
        return fmt::format("it holds the patcher's own folder {}", config);
    }
    return std::nullopt;
}

}  // namespace dorazo
