/*
 * Platform rules are pure string functions taking the Platform as an argument, so both the Windows
 * and the POSIX results can be computed on either host. split_windows_drive feeds normalize_path
 * and join_path, and normalize_path in turn underlies is_strictly_below and extended_length_path.
 * Also here: line-end conversion, the read-only attribute rule, UTF-8 and std::filesystem
 * conversions, and folder normalisation. So are an owning argv wrapper and a terminate handler
 * that turns an uncaught exception into a chosen exit status.
 */
#include "app/platform.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <utility>
#include <vector>

namespace dorazo {

namespace {

// Accepts only an ASCII letter before the colon: "C:" and "c:" pass, "1:" fails.
bool is_drive_letter_prefix(std::string_view path) {
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// Splits a Windows path into its drive ("C:" or "\\server\share") and the rest.
std::pair<std::string, std::string> split_windows_drive(std::string path) {
    // Slashes become backslashes first, so "//srv/sh/x" splits into "\\srv\sh" and "\x", and
    // "C:/a" into "C:" and "\a". A UNC path with no separator after the share is wholly drive.
    // Three leading separators do not count as UNC.
    std::replace(path.begin(), path.end(), '/', '\\');
    if (is_drive_letter_prefix(path)) {
        return {path.substr(0, 2), path.substr(2)};
    }
    if (path.size() > 2 && path[0] == '\\' && path[1] == '\\' && path[2] != '\\') {
        // UNC: \\server\share is the drive.
        auto server_end = path.find('\\', 2);
        if (server_end == std::string::npos) {
            return {path, ""};
        }
        auto share_end = path.find('\\', server_end + 1);
        if (share_end == std::string::npos) {
            return {path, ""};
        }
        return {path.substr(0, share_end), path.substr(share_end)};
    }
    return {"", path};
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// On Windows the comparison ignores ASCII case, so "C:\Games\" is a prefix of "c:\games\x". On
// POSIX the bytes must match exactly.
bool starts_with(Platform platform, std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) {
        return false;
    }
    if (platform == Platform::Posix) {
        return text.substr(0, prefix.size()) == prefix;
    }
    return std::equal(prefix.begin(), prefix.end(), text.begin(),
                      [](char a, char b) { return ascii_lower(a) == ascii_lower(b); });
}

}  // namespace

char preferred_separator(Platform platform) { return platform == Platform::Windows ? '\\' : '/'; }

bool is_separator(Platform platform, char c) {
    return c == '/' || (platform == Platform::Windows && c == '\\');
}

// Returns the first non-empty candidate, in that order.
std::optional<std::string> home_directory_from(const std::optional<std::string>& variable,
                                               const std::optional<std::string>& account_home) {
    for (const std::optional<std::string>& candidate : {variable, account_home}) {
        if (candidate && !candidate->empty()) {
            return candidate;
        }
    }
    return std::nullopt;
}

std::string config_dir_for(Platform platform, const std::optional<std::string>& appdata, const std::string& home) {
    if (platform == Platform::Windows) {
        if (appdata && !appdata->empty()) {
            return join_path(platform, *appdata, "DodedeVoriziv");
        }
        return join_path(platform, join_path(platform, home, "AppData\\Roaming"), "DodedeVoriziv");
    }
    return join_path(platform, home, ".dodedevoriziv");
}

bool is_headless(std::string_view os_name, bool display_set) { return os_name == "Linux" && !display_set; }

// On Windows, "C:/a/./b/../c/" has drive "C:", is rooted, keeps the parts a and c, and gives
// "C:\a\c". "../x" keeps its "..", but "\.." drops it. "a/.." gives "." since the result would be
// empty.
std::string normalize_path(Platform platform, std::string_view path) {
    if (path.empty()) {
        return "";
    }
    const char sep = preferred_separator(platform);
    std::string drive;
    std::string rest(path);
    if (platform == Platform::Windows) {
        std::tie(drive, rest) = split_windows_drive(rest);
    }
    const bool rooted = !rest.empty() && is_separator(platform, rest.front());

    std::vector<std::string> parts;
    std::size_t start = 0;
    // `<=` lets the segment after the last separator be handled as well. A trailing separator
    // yields an empty part, which is dropped.
    while (start <= rest.size()) {
        std::size_t end = start;
        while (end < rest.size() && !is_separator(platform, rest[end])) {
            ++end;
        }
        std::string part = rest.substr(start, end - start);
        if (part.empty() || part == ".") {
            // dropped
        } else if (part == "..") {
            // ".." cancels the previous real segment. After another "..", it has to stay, so
            // "../.." is kept whole.
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!rooted) {
                parts.push_back(part);
            }
        } else {
            parts.push_back(std::move(part));
        }
        start = end + 1;
    }

    std::string result = drive;
    if (rooted) {
        result += sep;
    }
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) {
            result += sep;
        }
        result += parts[i];
    }
    if (result.empty()) {
        return ".";
    }
    return result;
}

// On Windows a relative with a drive letter replaces the base, and one starting with a separator
// keeps the base's drive: "D:\a" with "\x" gives "D:\x". A bare "C:" takes "x" with no separator,
// giving the drive-relative "C:x".
std::string join_path(Platform platform, std::string_view base, std::string_view relative) {
    if (platform == Platform::Windows && is_drive_letter_prefix(relative)) {
        return std::string(relative);
    }
    if (!relative.empty() && is_separator(platform, relative.front())) {
        if (platform == Platform::Windows) {
            return split_windows_drive(std::string(base)).first + std::string(relative);  // keeps the base's drive
        }
        return std::string(relative);
    }
    if (base.empty()) {
        return std::string(relative);
    }
    std::string result(base);
    const bool bare_drive = platform == Platform::Windows && result.size() == 2 && is_drive_letter_prefix(result);
    if (!is_separator(platform, result.back()) && !bare_drive) {
        result += preferred_separator(platform);
    }
    result += relative;
    return result;
}

bool is_absolute_path(Platform platform, std::string_view path) {
    if (path.empty()) {
        return false;
    }
    if (platform == Platform::Posix) {
        return path.front() == '/';
    }
    return is_separator(platform, path.front()) || is_drive_letter_prefix(path);
}

// Both sides are normalised, and the base gets a trailing separator. So base "/srv" with "../srvx"
// gives "/srvx", which fails the "/srv/" prefix, and "." gives "/srv" itself, too short to pass.
bool is_strictly_below(Platform platform, std::string_view base, std::string_view relative) {
    if (relative.empty() || is_absolute_path(platform, relative)) {
        return false;
    }
    const std::string base_normalized = normalize_path(platform, base);
    const std::string joined = normalize_path(platform, join_path(platform, base_normalized, relative));
    std::string prefix = base_normalized;
    if (prefix.empty() || !is_separator(platform, prefix.back())) {
        prefix += preferred_separator(platform);
    }
    return joined.size() > prefix.size() && starts_with(platform, joined, prefix);
}

// A CR LF pair consumes two bytes and yields one LF.
std::string text_from_disk(std::string_view raw) {
    std::string text;
    text.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\r') {
            text += '\n';
            if (i + 1 < raw.size() && raw[i + 1] == '\n') {
                ++i;
            }
        } else {
            text += raw[i];
        }
    }
    return text;
}

std::string_view line_end(Platform platform) { return platform == Platform::Windows ? "\r\n" : "\n"; }

std::string text_to_disk(Platform platform, std::string_view text) {
    if (platform == Platform::Posix) {
        return std::string(text);
    }
    std::string raw;
    // Reserves one extra byte per 32 characters, and the string still grows if more line ends
    // occur.
    raw.reserve(text.size() + text.size() / 32);
    for (char c : text) {
        if (c == '\n') {
            raw += "\r\n";
        } else {
            raw += c;
        }
    }
    return raw;
}

// A drive-relative "C:x" fails the separator test at index 2 and is returned as it is.
std::string extended_length_path(Platform platform, std::string_view path) {
    if (platform != Platform::Windows) {
        return std::string(path);
    }
    const auto separator = [](char c) { return c == '\\' || c == '/'; };
    // "\\?\", "\\.\" and "\??\" (with either separator): already as the system takes it.
    if (path.size() >= 4 && separator(path[0]) && (path[1] == '?' || separator(path[1])) &&
        (path[2] == '?' || path[2] == '.') && separator(path[3])) {
        return std::string(path);
    }
    if (path.size() >= 3 && is_drive_letter_prefix(path) && separator(path[2])) {
        return "\\\\?\\" + normalize_path(platform, path);
    }
    if (path.size() >= 3 && separator(path[0]) && separator(path[1]) && !separator(path[2])) {
        const std::string normal = normalize_path(platform, path);  // "\\server\share\..."
        return "\\\\?\\UNC\\" + normal.substr(2);
    }
    return std::string(path);
}

std::optional<std::uint32_t> attributes_to_replace(std::uint32_t attributes) {
    // The values of FILE_ATTRIBUTE_READONLY, _DIRECTORY and _NORMAL, which
    // every Windows header gives the same.
    constexpr std::uint32_t READ_ONLY = 0x1;
    constexpr std::uint32_t DIRECTORY = 0x10;
    constexpr std::uint32_t NORMAL = 0x80;
    // READ_ONLY alone (0x1) clears to 0, so NORMAL (0x80) is returned. A read-only folder (0x11)
    // and a plain 0 give nullopt.
    if ((attributes & READ_ONLY) == 0 || (attributes & DIRECTORY) != 0) {
        return std::nullopt;
    }
    const std::uint32_t cleared = attributes & ~READ_ONLY;
    return cleared != 0 ? cleared : NORMAL;  // NORMAL stands for "no attribute" and only alone
}

// argc_ is declared after texts_, so texts_ is already filled when its size is read. The pointers
// point into the strings in texts_, which are not changed afterwards, so they stay valid for the
// object's life.
ArgumentVector::ArgumentVector(std::vector<std::string> arguments)
    : texts_(std::move(arguments)), argc_(static_cast<int>(texts_.size())) {
    for (std::string& text : texts_) {
        pointers_.push_back(text.data());
    }
    pointers_.push_back(nullptr);  // argv[argc] is a null pointer, as C promises
}

// The static is set only on the first call, and the assignment keeps later calls' status too. With
// no current exception the message is "unknown error". _Exit ends the process without running
// destructors or atexit handlers.
void exit_on_uncaught_exception(int status) {
    static int exit_status = status;  // read by the handler, which takes no capture
    exit_status = status;
    std::set_terminate([] {
        std::string what = "unknown error";
        if (const std::exception_ptr current = std::current_exception()) {
            try {
                std::rethrow_exception(current);
            } catch (const std::exception& error) {
                what = error.what();
            } catch (...) {
            }
        }
        std::fprintf(stderr, "Unexpected failure: %s\n", what.c_str());
        std::fflush(stderr);
        std::_Exit(exit_status);
    });
}

// Copies the bytes into a u8string so that std::filesystem reads them as UTF-8, whatever the
// locale.
std::filesystem::path to_fs_path(std::string_view utf8) {
    std::u8string u8(utf8.begin(), utf8.end());
    return std::filesystem::path(u8);
}

std::string from_fs_path(const std::filesystem::path& path) {
    const std::u8string u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

// "a/b/" stays "a/b/" after lexical normalisation, with an empty filename, and parent_path gives
// "a/b". A root such as "/" has no relative path and stays as it is.
std::filesystem::path normal_folder(const std::filesystem::path& folder) {
    std::filesystem::path normal = folder.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) {
        normal = normal.parent_path();  // "a/b/" names the folder "a/b"
    }
    return normal;
}

// With the error_code, absolute does not throw, and on an error the folder as given is normalised
// instead.
std::filesystem::path absolute_folder(const std::filesystem::path& folder) {
    if (folder.empty()) {
        return folder;
    }
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(folder, error);
    return normal_folder(error ? folder : absolute);
}

}  // namespace dorazo
