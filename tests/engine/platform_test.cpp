#include <filesystem>
#include <utility>

#include <gtest/gtest.h>

#include "app/platform.h"
#include "app/safe_paths.h"

namespace dorazo {
namespace {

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
    for (const auto& [variable, account_home, expected] : cases) {
        EXPECT_EQ(home_directory_from(variable, account_home), expected)
            << variable.value_or("(unset)") << " " << account_home.value_or("(none)");
    }
}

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
        const char* base = platform == Platform::Windows ? "C:\\Games\\EQ" : "/games/eq";
        EXPECT_EQ(is_strictly_below(platform, base, relative), below) << relative;
    }
}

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
    EXPECT_EQ(first_pair_naming_one_file(Platform::Windows, list), Pair(1, 2));
    EXPECT_EQ(first_pair_naming_one_file(Platform::Windows, {"a.txt", "b.txt"}), std::nullopt);
}

TEST(Platform, a_folder_is_kept_normal_and_made_absolute_once) {
    namespace fs = std::filesystem;
    const fs::path root = fs::temp_directory_path().root_path();  // "/" or "C:\"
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
        EXPECT_EQ(from_fs_path(normal_folder(folder)), from_fs_path(expected)) << from_fs_path(folder);
        EXPECT_EQ(from_fs_path(absolute_folder(folder)), from_fs_path(expected)) << from_fs_path(folder);
    }
    // A relative folder is taken from the current directory, and only by absolute_folder.
    const fs::path relative = fs::path("sub") / "dir" / "";
    EXPECT_EQ(from_fs_path(normal_folder(relative)), from_fs_path(fs::path("sub") / "dir"));
    EXPECT_EQ(from_fs_path(absolute_folder(relative)), from_fs_path(fs::current_path() / "sub" / "dir"));
}

TEST(Platform, text_mode_line_ends) {
    EXPECT_EQ(text_from_disk("a\r\nb\rc\nd"), "a\nb\nc\nd");
    EXPECT_EQ(text_to_disk(Platform::Windows, "a\nb"), "a\r\nb");
    EXPECT_EQ(text_to_disk(Platform::Posix, "a\nb"), "a\nb");
}

TEST(Platform, config_directory) {
    EXPECT_EQ(config_dir_for(Platform::Posix, std::nullopt, "/home/p"), "/home/p/.dodedevoriziv");
    EXPECT_EQ(config_dir_for(Platform::Windows, std::string("C:\\Users\\p\\AppData\\Roaming"), "C:\\Users\\p"),
              "C:\\Users\\p\\AppData\\Roaming\\DodedeVoriziv");
}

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
