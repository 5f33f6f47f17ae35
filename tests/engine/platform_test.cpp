/*
 * Table-driven checks of the path, text and platform helpers, each run under both POSIX and
 * Windows rules in one process by passing a Platform value rather than following the host. The
 * cases pin down several behaviours: how a home folder is chosen, how paths are normalised and
 * compared as listed names, and when a relative path stays under a base. They also cover how
 * absolute Windows paths get the extended-length prefix, which attribute bits are rewritten before
 * a file is replaced, how line ends are converted, where the config folder goes, and when a run
 * counts as headless. Only the folder test reads the real host, through its temp root and current
 * directory.
 */
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "app/platform.h"
#include "app/safe_paths.h"

namespace dorazo {
namespace {

// An unset or empty variable falls through to the account's home, and when both are missing or
// empty the result is nullopt, so an empty folder is never returned. For example, HOME set to ""
// with an account home of /home/player gives /home/player.
TEST(Platform, home_is_the_variable_else_the_accounts_home_else_nothing) {
    struct Case {
        std::optional<std::string> variable;
        std::optional<std::string> account_home;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"/home/player", "/home/other", "/home/player"},
        {std::nullopt, "/home/player", "/home/player"},
        {"", "/home/player", "/home/player"},  // an empty HOME would make the folder relative
        {std::nullopt, std::nullopt, std::nullopt},
        {"", "", std::nullopt},
    };
    // A missing value prints as "(unset)" or "(none)" in the failure message, so an absent value
    // and an empty one can be told apart in the output.
    for (const auto& [variable, account_home, expected] : cases) {
        EXPECT_EQ(home_directory_from(variable, account_home), expected)
            << variable.value_or("(unset)") << " " << account_home.value_or("(none)");
    }
}

// POSIX splits only on "/" and keeps a backslash as an ordinary character. Windows takes either
// separator and writes backslashes. Both flavours drop "." segments, empty segments and a trailing
// separator, and resolve ".." against the segment before it. The root is kept ("/.." gives "/",
// and a drive root stays with its backslash), a leading ".." with nothing left to cancel survives
// ("a/../.." gives ".."), and empty input stays empty.
TEST(Platform, normalizes_both_flavours) {
    struct Case {
        Platform platform;
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {Platform::Posix, "/games/eq/", "/games/eq"},
        {Platform::Posix, "/games//eq/./x/../y", "/games/eq/y"},
        {Platform::Posix, "/..", "/"},
        {Platform::Posix, "a/../..", ".."},
        {Platform::Posix, "a\\b", "a\\b"},
        {Platform::Posix, "", ""},
        {Platform::Windows, "C:/Games/EQ/", "C:\\Games\\EQ"},
        {Platform::Windows, "C:\\Games\\\\EQ\\.\\x\\..", "C:\\Games\\EQ"},
        {Platform::Windows, "C:\\", "C:\\"},
        {Platform::Windows, "\\\\server\\share\\eq\\", "\\\\server\\share\\eq"},
    };
    for (const auto& [platform, input, expected] : cases) {
        EXPECT_EQ(normalize_path(platform, input), expected) << input;
    }
}

// A path counts as below only if it still names something strictly inside the base after
// normalising. Empty, "." and "a/.." all resolve to the base itself and are refused. So is
// anything absolute, drive-relative such as C:x.dll, or rooted at the drive by a leading
// backslash.
TEST(Platform, refuses_paths_that_leave_the_base) {
    struct Case {
        Platform platform;
        const char* relative;
        bool below;
    };
    const Case cases[] = {
        {Platform::Posix, "maps/abysmal.txt", true},
        {Platform::Posix, "../outside.dll", false},
        {Platform::Posix, "a/../../outside.dll", false},
        {Platform::Posix, "/etc/passwd", false},
        {Platform::Posix, "", false},
        {Platform::Posix, ".", false},
        {Platform::Posix, "a/..", false},
        {Platform::Posix, "..\\outside.dll", true},  // a backslash is part of a file name here
        {Platform::Windows, "..\\outside.dll", false},
        {Platform::Windows, "C:\\Windows\\x.dll", false},
        {Platform::Windows, "C:x.dll", false},
        {Platform::Windows, "\\x.dll", false},
        {Platform::Windows, "Resources\\SlideShow\\a.mp3", true},
        {Platform::Windows, "maps/abysmal.txt", true},
    };
    for (const auto& [platform, relative, below] : cases) {
        // Each flavour gets a base in its own form, so an absolute path of the other form is never
        // accidentally inside it.
        const char* base = platform == Platform::Windows ? "C:\\Games\\EQ" : "/games/eq";
        EXPECT_EQ(is_strictly_below(platform, base, relative), below) << relative;
    }
}

// listed_file_key turns a listed path into a key, and two paths name one file exactly when their
// keys are equal. On POSIX only the normal form counts, so case and backslashes keep names apart.
// On Windows case is folded, both separators count, and trailing dots and blanks are dropped from
// each segment. A name that only extends another, such as a.txt.bak, or that sits in another
// folder never matches.
TEST(Platform, two_listed_paths_name_one_file_as_each_system_compares_names) {
    struct Case {
        const char* first;
        const char* second;
        bool one_on_posix;
        bool one_on_windows;
    };
    const Case cases[] = {
        {"sub//a.txt", "sub/a.txt", true, true},
        {"./x.dll", "x.dll", true, true},
        {"a/../x.dll", "x.dll", true, true},
        {"sub/./a.txt", "sub/a.txt/", true, true},
        {"EQGAME.EXE", "eqgame.exe", false, true},
        {"Maps/Zone.txt", "maps\\zone.txt", false, true},
        {"sub\\a.txt", "sub/a.txt", false, true},  // a backslash is part of a name on POSIX
        {"a.txt. .", "a.txt", false, true},  // Windows drops a name's trailing dots and blanks
        {"sub./a.txt", "sub/a.txt", false, true},  // and a folder's trailing dot
        {"a.txt", "b.txt", false, false},
        {"a.txt", "a.txt.bak", false, false},
        {"sub/a.txt", "a.txt", false, false},
    };
    // Every pair is judged under both flavours, so the table shows at a glance where the two
    // systems differ.
    for (const auto& [first, second, one_on_posix, one_on_windows] : cases) {
        EXPECT_EQ(listed_file_key(Platform::Posix, first) == listed_file_key(Platform::Posix, second), one_on_posix)
            << first << " and " << second;
        EXPECT_EQ(listed_file_key(Platform::Windows, first) == listed_file_key(Platform::Windows, second),
                  one_on_windows)
            << first << " and " << second;
    }

    // The first pair a list holds: the earlier row first.
    const std::vector<std::string> list = {"a.txt", "sub/b.txt", "SUB//B.TXT", "c.txt", "./a.txt"};
    using Pair = std::pair<std::size_t, std::size_t>;
    EXPECT_EQ(first_pair_naming_one_file(Platform::Posix, list), Pair(0, 4));
    // On Windows both (1, 2) and (0, 4) clash, and (1, 2) is expected. So the search stops at the
    // first row that repeats an earlier row, not at the smallest first index.
    EXPECT_EQ(first_pair_naming_one_file(Platform::Windows, list), Pair(1, 2));
    // A list whose keys are all distinct gives nullopt.
    EXPECT_EQ(first_pair_naming_one_file(Platform::Windows, {"a.txt", "b.txt"}), std::nullopt);
}

// normal_folder only tidies a path, while absolute_folder also anchors a relative path at the
// current directory. For every absolute case in the table both must give the same text, keep the
// root when ".." climbs past it, and leave an empty path empty.
TEST(Platform, a_folder_is_kept_normal_and_made_absolute_once) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path().root_path();  // "/" or "C:\"
    // The base is built from the host's real root, so the same rows test a POSIX root and a drive
    // root.
    const fs::path base = root / "games" / "eq";
    const std::pair<fs::path, fs::path> cases[] = {
        {base, base},
        {base / "", base},  // a trailing separator
        {to_fs_path(from_fs_path(root) + "games//eq/./x/.."), base},
        {root / "games" / ".." / "..", root},  // ".." above the root stays at the root
        {root, root},
        {"", ""},
    };
    for (const auto& [folder, expected] : cases) {
        // Comparing through from_fs_path checks the exact text each function produces.
        EXPECT_EQ(from_fs_path(normal_folder(folder)), from_fs_path(expected)) << from_fs_path(folder);
        EXPECT_EQ(from_fs_path(absolute_folder(folder)), from_fs_path(expected)) << from_fs_path(folder);
    }
    // A relative folder is taken from the current directory, and only by absolute_folder.
    const fs::path relative = fs::path("sub") / "dir" / "";
    EXPECT_EQ(from_fs_path(normal_folder(relative)), from_fs_path(fs::path("sub") / "dir"));
    // This expectation depends on the process's current directory at the moment the test runs.
    EXPECT_EQ(from_fs_path(absolute_folder(relative)), from_fs_path(fs::current_path() / "sub" / "dir"));
}

TEST(Platform, absolute_windows_paths_take_the_extended_length_form_and_nothing_else_changes) {
    struct Case {
        Platform platform;
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {Platform::Windows, R"(C:\Games\EQ\maps\a.txt)", R"(\\?\C:\Games\EQ\maps\a.txt)"},
        {Platform::Windows, "c:/Games/EQ/", R"(\\?\c:\Games\EQ)"},
        {Platform::Windows, R"(C:\)", R"(\\?\C:\)"},
        // The form takes no "/", "." or "..": they are resolved on the way.
        {Platform::Windows, R"(D:\Games\.\EQ\x\..\\eqgame.exe)", R"(\\?\D:\Games\EQ\eqgame.exe)"},
        {Platform::Windows, R"(\\server\share\EQ\a.txt)", R"(\\?\UNC\server\share\EQ\a.txt)"},
        {Platform::Windows, "//server/share/EQ", R"(\\?\UNC\server\share\EQ)"},
        {Platform::Windows, "C:\\Spiele\\J\xc3\xb6r\xc3\xb0 Quest", "\\\\?\\C:\\Spiele\\J\xc3\xb6r\xc3\xb0 Quest"},
        // Already in the form, or a device: as they are.
        {Platform::Windows, R"(\\?\C:\Games\EQ)", R"(\\?\C:\Games\EQ)"},
        {Platform::Windows, R"(\\?\UNC\server\share\x)", R"(\\?\UNC\server\share\x)"},
        {Platform::Windows, R"(\\.\CON)", R"(\\.\CON)"},
        {Platform::Windows, R"(\??\C:\x)", R"(\??\C:\x)"},
        // Not absolute: relative to the current folder or drive, which only the system knows.
        {Platform::Windows, R"(maps\a.txt)", R"(maps\a.txt)"},
        {Platform::Windows, "C:maps", "C:maps"},
        {Platform::Windows, R"(\Games\EQ)", R"(\Games\EQ)"},
        {Platform::Windows, "", ""},
        // POSIX has no such limit and no such form.
        {Platform::Posix, "/games/eq/../eq/a.txt", "/games/eq/../eq/a.txt"},
        {Platform::Posix, "//server/share", "//server/share"},
        {Platform::Posix, "C:/x", "C:/x"},
    };
    for (const auto& [platform, input, expected] : cases) {
        // The flavour is added to the message because the same text can be expected to behave
        // differently under each.
        EXPECT_EQ(extended_length_path(platform, input), expected)
            << input << (platform == Platform::Windows ? " (Windows)" : " (POSIX)");
    }
    // A game folder whose deepest file passes 260 characters keeps all of it.
    const std::string deep = "C:\\Games\\" + std::string(300, 'x') + "\\eqgame.exe";
    EXPECT_EQ(extended_length_path(Platform::Windows, deep), "\\\\?\\" + deep);
}

// attributes_to_replace returns the attribute value to write before a file is overwritten, or
// nullopt when there is nothing to write. Only READ_ONLY is cleared: 0x23 (read-only, hidden,
// archive) gives 0x22. When nothing is left the result is NORMAL rather than zero. A read-only
// directory is left alone.
TEST(Platform, replacing_clears_the_read_only_attribute_of_a_file_only) {
    // These values match the Windows FILE_ATTRIBUTE_ constants, so the rule is tested without a
    // Windows host.
    constexpr std::uint32_t READ_ONLY = 0x1, HIDDEN = 0x2, DIRECTORY = 0x10, ARCHIVE = 0x20, NORMAL = 0x80;
    struct Case {
        std::uint32_t attributes;
        std::optional<std::uint32_t> expected;
    };
    const Case cases[] = {
        {READ_ONLY | ARCHIVE, ARCHIVE},
        {READ_ONLY | HIDDEN | ARCHIVE, HIDDEN | ARCHIVE},  // only the read-only bit goes
        {READ_ONLY, NORMAL},                               // no attribute left is written "normal"
        {ARCHIVE, std::nullopt},                           // not read-only: nothing to change
        {NORMAL, std::nullopt},
        {READ_ONLY | DIRECTORY, std::nullopt},  // a folder's bit marks a customised folder
    };
    for (const auto& [attributes, expected] : cases) {
        // Attributes print in hex so a failing row shows its bits.
        EXPECT_EQ(attributes_to_replace(attributes), expected) << std::hex << attributes;
    }
}

TEST(Platform, text_mode_line_ends) {
    // Reading folds CRLF and a lone CR to LF whatever the platform, so text read from disk
    // compares equal across hosts.
    EXPECT_EQ(text_from_disk("a\r\nb\rc\nd"), "a\nb\nc\nd");
    // Writing expands LF to CRLF only for Windows; POSIX text is written unchanged.
    EXPECT_EQ(text_to_disk(Platform::Windows, "a\nb"), "a\r\nb");
    EXPECT_EQ(text_to_disk(Platform::Posix, "a\nb"), "a\nb");
}

TEST(Platform, config_directory) {
    // With no roaming folder given, POSIX builds a hidden dot-folder directly under the home
    // argument.
    EXPECT_EQ(config_dir_for(Platform::Posix, std::nullopt, "/home/p"), "/home/p/.dodedevoriziv");
    // Windows places its folder under the roaming folder argument, with a differently cased name
    // and no dot.
    EXPECT_EQ(config_dir_for(Platform::Windows, std::string("C:\\Users\\p\\AppData\\Roaming"), "C:\\Users\\p"),
              "C:\\Users\\p\\AppData\\Roaming\\DodedeVoriziv");
}

// Only "Linux" with no display counts as headless. Every other system in the table counts as
// having a screen, whether or not the display flag is set.
TEST(Platform, only_linux_without_display_is_headless) {
    const struct {
        const char* os_name;
        bool display_set;
        bool headless;
    } cases[] = {{"Linux", false, true}, {"Linux", true, false},     {"Windows", false, false},
                 {"Windows", true, false}, {"Darwin", false, false}, {"FreeBSD", false, false}};
    for (const auto& [os_name, display_set, headless] : cases) {
        EXPECT_EQ(is_headless(os_name, display_set), headless) << os_name << " " << display_set;
    }
}

}  // namespace
}  // namespace dorazo
