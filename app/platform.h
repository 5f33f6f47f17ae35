#pragma once
// Platform-dependent rules as pure functions of the platform, so that both the
// Windows and the POSIX flavour are tested on any machine, plus the thin
// conversions between UTF-8 texts and std::filesystem paths. What asks the
// running system (host_platform, host_os_name, the environment, signals) is
// in platform_posix.cpp and platform_win32.cpp.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dorazo {

enum class Platform { Windows, Posix };

// The platform this program was built for.
[[nodiscard]] Platform host_platform();

// "Windows", "Linux", "Darwin" or another name of the running system.
[[nodiscard]] std::string_view host_os_name();

[[nodiscard]] char preferred_separator(Platform platform);
[[nodiscard]] bool is_separator(Platform platform, char c);

// The configuration directory: "DodedeVoriziv" under APPDATA on Windows,
// ".dodedevoriziv" under the home directory elsewhere. Without APPDATA on
// Windows the directory falls back below the home directory (USERPROFILE).
[[nodiscard]] std::string config_dir_for(Platform platform, const std::optional<std::string>& appdata,
                                         const std::string& home);

// Textual normalisation: repeated separators and "." segments removed, ".."
// segments resolved, platform separators ("/" becomes "\" on Windows), no
// trailing separator except on a root ("/" or "C:\"). An empty path stays "".
// ".." above a relative start is kept; ".." above a root is dropped.
[[nodiscard]] std::string normalize_path(Platform platform, std::string_view path);

// Joins two paths with one separator (none when the first already ends in one).
// A second path that is absolute replaces the first, as os.path.join does.
[[nodiscard]] std::string join_path(Platform platform, std::string_view base, std::string_view relative);

// True when the path has a root or a drive letter ("/x", "\x", "C:", "C:\x",
// "\\server\share" on Windows; a leading "/" on POSIX).
[[nodiscard]] bool is_absolute_path(Platform platform, std::string_view path);

// True when `relative`, joined to `base` and normalised, lies strictly below
// `base` (not `base` itself, not outside it) and is not absolute. Paths from
// the server are acted on only when this holds.
[[nodiscard]] bool is_strictly_below(Platform platform, std::string_view base, std::string_view relative);

// Text mode on reading: CR LF, a lone CR and LF each become one LF.
[[nodiscard]] std::string text_from_disk(std::string_view raw);
// Text mode on writing: each LF becomes the platform's line end.
[[nodiscard]] std::string text_to_disk(Platform platform, std::string_view text);
[[nodiscard]] std::string_view line_end(Platform platform);

// The form of an absolute path that Windows takes past 260 characters: "\\?\"
// before a drive path ("C:\a" becomes "\\?\C:\a"), "\\?\UNC\" in place of a
// UNC path's "\\" ("\\server\share\a" becomes "\\?\UNC\server\share\a"), the
// path normalised on the way (such paths take no "/", "." or ".."). Relative
// paths, paths already in that form or naming a device ("\\.\"), and every
// POSIX path stay as they are.
[[nodiscard]] std::string extended_length_path(Platform platform, std::string_view path);

// What a file's Windows attributes become so that a rename may replace it:
// without FILE_ATTRIBUTE_READONLY (a read-only file cannot be replaced on
// Windows; clients copied from discs are read-only throughout). nullopt when
// nothing is to change: the file is not read-only, or it is a folder, whose
// read-only bit only marks a customised folder.
[[nodiscard]] std::optional<std::uint32_t> attributes_to_replace(std::uint32_t attributes);

// UTF-8 text <-> filesystem path (Windows paths are wide).
[[nodiscard]] std::filesystem::path to_fs_path(std::string_view utf8);
[[nodiscard]] std::string from_fs_path(const std::filesystem::path& path);

// A folder as the engine keeps it: lexically normal ("." and ".." segments
// resolved, the system's separators), with no trailing separator except on a
// root ("/", "C:\"). An empty path stays empty.
[[nodiscard]] std::filesystem::path normal_folder(const std::filesystem::path& folder);
// The folder made absolute against the current directory, kept as
// normal_folder does. An absolute folder, or any when the current directory
// cannot be found, is only made normal; an empty path stays empty.
[[nodiscard]] std::filesystem::path absolute_folder(const std::filesystem::path& folder);

// The headless rule: a start on Linux without DISPLAY in the environment has
// no display for the window (a DISPLAY that is set but empty counts as set);
// Windows, macOS and every other system always have their desktop.
[[nodiscard]] bool is_headless(std::string_view os_name, bool display_set);

// The current user's home directory: on POSIX HOME, else the account's home
// from the password database, else std::runtime_error saying so; on Windows
// USERPROFILE, else HOME, else the current directory.
[[nodiscard]] std::string home_directory();
// The home directory from the HOME variable, else from the account's entry in
// the password database (launchers and services may start a program without
// HOME); nullopt when neither names one. Empty values count as none.
[[nodiscard]] std::optional<std::string> home_directory_from(const std::optional<std::string>& variable,
                                                             const std::optional<std::string>& account_home);
[[nodiscard]] std::optional<std::string> environment_variable(const char* name);

// The program's command-line arguments as UTF-8, the program's name first. On
// Windows they come from the wide command line: `argv` is in the ANSI code
// page, which cannot hold every folder name. Elsewhere they are `argv` as it is.
[[nodiscard]] std::vector<std::string> program_arguments(int argc, char** argv);

// The arguments with a C-style argv of their own, for the parsers that take
// one (CLI11, QApplication); the texts live as long as this does.
class ArgumentVector {
public:
    explicit ArgumentVector(std::vector<std::string> arguments);
    ArgumentVector(const ArgumentVector&) = delete;
    ArgumentVector& operator=(const ArgumentVector&) = delete;

    // QApplication keeps a reference to the count: it must outlive the application.
    [[nodiscard]] int& argc() { return argc_; }
    [[nodiscard]] char** argv() { return pointers_.data(); }

private:
    std::vector<std::string> texts_;
    std::vector<char*> pointers_;
    int argc_;
};

// Makes an exception that nothing caught (on any thread) end the process
// with `status` and a line on standard error, instead of the runtime's
// abort, whose status on Windows is 3 (a tool's "another copy is running").
// Call once at start-up.
void exit_on_uncaught_exception(int status);

// Makes a write into a closed pipe fail with EPIPE instead of killing the
// process (SIGPIPE ignored); nothing on Windows. Call once at start-up,
// before other threads exist.
void ignore_broken_pipe_signal();

}  // namespace dorazo
