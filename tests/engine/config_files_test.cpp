/*
 * Tests how the game's eqhost.txt and eqclient.ini are written. The first tests cover the pure
 * helpers: the built-in default eqclient text, the eqhost bytes chosen by a flag and a platform,
 * and the rewriting of Sound lines. The fixture tests then run configure_eqhost and
 * configure_eqclient on files in a sandboxed game folder. Expected bytes are written as LF text
 * and passed through text_to_disk for the platform, so one expectation covers both line-end
 * flavours. Failures are checked as logged ERROR lines and, where returned, as the result, with
 * the old file left whole and nothing left beside it.
 */
#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/constants.h"
#include "app/platform.h"
#include "app/resources.h"
#include "client/config_files.h"
#include "tests/support/test_support.h"

namespace dorazo {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::read_file;
using test::write_file;

// Splits on '\n' only and always keeps the piece after the last newline, so n newlines give n + 1
// lines; the default text's 55 newlines give 56 lines, the last being whatever follows the final
// newline.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (true) {
        const std::size_t newline = text.find('\n', start);
        if (newline == std::string_view::npos) {
            lines.emplace_back(text.substr(start));
            return lines;
        }
        lines.emplace_back(text.substr(start, newline - start));
        start = newline + 1;
    }
}

TEST(EqClientDefaults, has_the_documented_shape) {
    const std::string_view text = EqClientDefaults::DEFAULT_CONTENT;
    EXPECT_EQ(text.size(), 1249u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 55);
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return c > 0 && c < 0x7F; }));
    const auto lines = lines_of(text);
    ASSERT_EQ(lines.size(), 56u);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], "[Defaults]");
    EXPECT_EQ(lines[3], "Sound=TRUE");
    EXPECT_EQ(lines[10], "AllLuclinPcModelsOff=FALSE");
    EXPECT_EQ(lines[11], "UseLuclinHumanMale=FALSE");
    EXPECT_EQ(lines[12], "UseLuclinHumanFemale=FALSE");
    EXPECT_EQ(lines[38], "UseLuclinVahShirFemale=FALSE");
    EXPECT_EQ(lines[39], "UseLuclinElementals=FALSE");
    EXPECT_EQ(lines[41], "LoadArmor17=TRUE");
    EXPECT_EQ(lines[47], "LoadArmor23=TRUE");
    EXPECT_EQ(lines[48], "[VideoMode]");
    EXPECT_EQ(lines[54], "WindowedHeight=1080");
    EXPECT_EQ(lines[55], "    ");

    // The Windows bytes are one byte longer per newline, a CR before each LF: 1249 + 55 = 1304.
    // The POSIX bytes are the text unchanged.
    EXPECT_EQ(default_eqclient_file_bytes(Platform::Windows).size(), 1304u);
    EXPECT_EQ(default_eqclient_file_bytes(Platform::Posix), text);
}

// Only the integer 1 and boolean true select the EQEmu host; 0, 2, null, false and even the string
// "1" all give the other host. No line end follows the Host line, and Windows puts CR LF between
// the two lines.
TEST(EqHostFile, chooses_the_endpoint_by_the_flag_and_the_platform_line_end) {
    const std::string eqemu(DEFAULT_EQEMU_LOGIN_HOST);
    const std::string dorazo(DEFAULT_DORAZO_LOGIN_HOST);
    const std::vector<std::pair<nlohmann::ordered_json, std::string>> flags = {
        {1, eqemu}, {true, eqemu}, {0, dorazo}, {2, dorazo}, {nullptr, dorazo}, {false, dorazo}, {"1", dorazo},
    };
    for (const auto& [flag, endpoint] : flags) {
        EXPECT_EQ(eqhost_file_bytes(Platform::Posix, flag), "[LoginServer]\nHost=" + endpoint) << flag.dump();
        EXPECT_EQ(eqhost_file_bytes(Platform::Windows, flag), "[LoginServer]\r\nHost=" + endpoint) << flag.dump();
    }
    EXPECT_TRUE(eqemu.ends_with(":5999"));
    EXPECT_TRUE(dorazo.ends_with(":5999"));
}

TEST(EqClientSound, rewrites_every_sound_line_or_appends_one) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;  // in LF; compared in both flavours
        int replaced;
    };
    // A line is a Sound line only when it begins with exactly "Sound=" once leading blanks or tabs
    // are skipped. Each such line in every section is rewritten without its indent. With none,
    // "Sound=FALSE" is appended, after a newline is added to an unterminated last line. CR LF and
    // a lone CR both end a line.
    const std::vector<Case> cases = {
        {"indented", "[Defaults]\n   Sound=TRUE\nLog=TRUE\n", "[Defaults]\nSound=FALSE\nLog=TRUE\n", 1},
        {"two sections", "[A]\nSound=TRUE\n[B]\n\tSound=1\n", "[A]\nSound=FALSE\n[B]\nSound=FALSE\n", 2},
        {"unterminated last line", "[A]\nLog=TRUE", "[A]\nLog=TRUE\nSound=FALSE\n", 0},
        {"terminated last line", "[A]\nLog=TRUE\n", "[A]\nLog=TRUE\nSound=FALSE\n", 0},
        {"empty", "", "Sound=FALSE\n", 0},
        {"look-alikes", "Sound =TRUE\nsound=TRUE\nSounds=1\n", "Sound =TRUE\nsound=TRUE\nSounds=1\nSound=FALSE\n", 0},
        {"CR LF and CR read as lines", "[A]\r\nSound=TRUE\r\nLog=1\rX=2", "[A]\nSound=FALSE\nLog=1\nX=2", 1},
        {"last line is the Sound line", "[A]\nSound=TRUE", "[A]\nSound=FALSE\n", 1},
    };
    for (const auto& [name, before, after, replaced] : cases) {
        for (const Platform platform : {Platform::Posix, Platform::Windows}) {
            // Each case runs for both platforms; appended is expected exactly when no line was
            // replaced.
            const SoundRewrite rewrite = eqclient_with_sound(platform, before, "FALSE");
            EXPECT_EQ(rewrite.bytes, text_to_disk(platform, after)) << name;
            EXPECT_EQ(rewrite.replaced_lines, replaced) << name;
            EXPECT_EQ(rewrite.appended, replaced == 0) << name;
        }
    }
}

// On the default, whose Sound line is unindented, asking for TRUE must reproduce the bytes
// exactly, and asking for FALSE must change that one line only.
TEST(EqClientSound, a_fresh_default_keeps_its_shape) {
    for (const Platform platform : {Platform::Posix, Platform::Windows}) {
        const std::string fresh = default_eqclient_file_bytes(platform);
        EXPECT_EQ(eqclient_with_sound(platform, fresh, "TRUE").bytes, fresh);
        std::string expected(EqClientDefaults::DEFAULT_CONTENT);
        // The 10 characters replaced are exactly "Sound=TRUE".
        expected.replace(expected.find("Sound=TRUE"), 10, "Sound=FALSE");
        EXPECT_EQ(eqclient_with_sound(platform, fresh, "FALSE").bytes, text_to_disk(platform, expected));
    }
}

// game() is not created by the fixture; path_of turns a name inside it into the string path the
// configure functions take.
class ConfigFiles : public test::SandboxedTest {
protected:
    [[nodiscard]] fs::path game() const { return sandbox() / "game"; }
    [[nodiscard]] std::string path_of(const std::string& name) const { return from_fs_path(game() / name); }
};

// The second Host line and the [Other] section are dropped: the result is exactly the generated
// two-line file, whatever the old contents were.
TEST_F(ConfigFiles, eq_host_replaces_whatever_was_there) {
    write_file(game() / "eqhost.txt", "[LoginServer]\nHost=a:1\nHost=b:2\n[Other]\nX=1\n");
    LogCapture log;
    configure_eqhost(path_of("eqhost.txt"), 1);
    EXPECT_EQ(read_file(game() / "eqhost.txt"), eqhost_file_bytes(host_platform(), 1));
    EXPECT_TRUE(log.contains("INFO - Starting to configure eqhost.txt"));
    EXPECT_TRUE(log.contains("DEBUG - eqhost.txt configuration: [LoginServer] Host=" +
                             std::string(DEFAULT_EQEMU_LOGIN_HOST)));
    EXPECT_TRUE(log.contains("INFO - Configured eqhost.txt successfully."));
}

TEST_F(ConfigFiles, eq_host_failure_is_logged_not_thrown) {
    // A directory at the file's path makes the write fail; the test passes only if an ERROR line
    // with this prefix is logged and nothing is thrown.
    fs::create_directories(game() / "eqhost.txt");  // a directory where the file should be
    LogCapture log;
    configure_eqhost(path_of("eqhost.txt"), 0);
    const auto messages = log.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
        return m.starts_with("ERROR - Failed to configure eqhost.txt: ");
    }));
}

// The game folder does not exist yet. The log must show this order: the start, the folder's
// creation, the default file's creation, then the Sound change. A flag of 0 gives FALSE.
TEST_F(ConfigFiles, missing_eq_client_is_created_with_the_directory_and_sound_off) {
    LogCapture log;
    configure_eqclient(path_of("eqclient.ini"), 0);
    std::string expected(EqClientDefaults::DEFAULT_CONTENT);
    expected.replace(expected.find("Sound=TRUE"), 10, "Sound=FALSE");
    EXPECT_EQ(read_file(game() / "eqclient.ini"), text_to_disk(host_platform(), expected));
    EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                  "INFO - Starting to configure eqclient.ini",
                                  "INFO - Directory " + from_fs_path(game()) + " does not exist, creating it.",
                                  "INFO - eqclient.ini not found, creating with default content.",
                                  "INFO - Created eqclient.ini with default content.",
                                  "DEBUG - Setting sound in eqclient.ini to: FALSE",
                                  "INFO - Updated Sound setting in eqclient.ini.",
                              }));
}

// A flag of true gives TRUE, so a file created from the defaults stays byte for byte the default.
TEST_F(ConfigFiles, sound_on_fresh_file_equals_the_default) {
    configure_eqclient(path_of("eqclient.ini"), true);
    EXPECT_EQ(read_file(game() / "eqclient.ini"), default_eqclient_file_bytes(host_platform()));
}

// Both Sound lines, in different sections, are rewritten and lose their indent. The CR LF input
// comes out in the host's line ends, and "Keep=me" still has no newline after it. One "Updated"
// message is logged per replaced line, two here.
TEST_F(ConfigFiles, existing_file_gets_its_sound_lines_and_nothing_else_changed) {
    write_file(game() / "eqclient.ini", "[Defaults]\r\n  Sound=FALSE\r\n[Other]\r\nSound=FALSE\r\nKeep=me");
    LogCapture log;
    configure_eqclient(path_of("eqclient.ini"), 1);
    EXPECT_EQ(read_file(game() / "eqclient.ini"),
              text_to_disk(host_platform(), "[Defaults]\nSound=TRUE\n[Other]\nSound=TRUE\nKeep=me"));
    const auto messages = log.messages();
    EXPECT_TRUE(log.contains("INFO - eqclient.ini already exists."));
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "INFO - Updated Sound setting in eqclient.ini."), 2);
}

// A flag of 7 gives FALSE. An empty file has no Sound line, so one is appended and "Added" is
// logged.
TEST_F(ConfigFiles, empty_file_gets_the_sound_line) {
    write_file(game() / "eqclient.ini", "");
    LogCapture log;
    configure_eqclient(path_of("eqclient.ini"), 7);
    EXPECT_EQ(read_file(game() / "eqclient.ini"), text_to_disk(host_platform(), "Sound=FALSE\n"));
    EXPECT_TRUE(log.contains("INFO - Added Sound setting to eqclient.ini."));
}

#ifndef _WIN32
// The bad byte's offset is 11 for "[Defaults]\n", plus 11 for "Sound=TRUE\n", plus 8 for
// "Name=caf": 30, counted from 0.
TEST_F(ConfigFiles, undecodable_file_is_left_untouched) {
    const std::string bytes = "[Defaults]\nSound=TRUE\nName=caf\xE9\n";
    write_file(game() / "eqclient.ini", bytes);
    LogCapture log;
    configure_eqclient(path_of("eqclient.ini"), 0);
    EXPECT_EQ(read_file(game() / "eqclient.ini"), bytes);
    EXPECT_TRUE(log.contains(
        "ERROR - Failed to configure eqclient.ini: the file cannot be decoded as UTF-8: invalid UTF-8 at byte 30"));

    // The file keeps its bytes, no update is logged, and the game folder holds only the original.
    EXPECT_FALSE(log.contains("INFO - Updated Sound setting in eqclient.ini."));
    // Nothing was left beside it either.
    EXPECT_EQ(std::distance(fs::directory_iterator(game()), fs::directory_iterator()), 1);
}
#endif

// Each file is made read-only for everyone. The returned result and the logged ERROR must both be
// the case's prefix followed by read_only_explanation for that path.
TEST_F(ConfigFiles, read_only_files_are_refused_and_left_alone) {
    struct Case {
        std::string name;
        std::function<std::optional<std::string>(const std::string&)> configure;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"eqhost.txt", [](const std::string& path) { return configure_eqhost(path, 1); },
         "Failed to configure eqhost.txt: "},
        {"eqclient.ini", [](const std::string& path) { return configure_eqclient(path, 1); },
         "Failed to configure eqclient.ini: "},
    };
    for (const auto& [name, configure, failure] : cases) {
        const std::string before = "[Defaults]\nSound=FALSE\nHost=kept:1\n";
        write_file(game() / name, before);
        fs::permissions(game() / name, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                        fs::perm_options::replace);
        LogCapture log;
        const std::optional<std::string> result = configure(path_of(name));
        EXPECT_EQ(read_file(game() / name), before) << name;
        // Not the system's bare "Access denied": what is wrong and how to fix it, logged and returned.
        const std::string expected = failure + read_only_explanation(host_platform(), path_of(name));
        EXPECT_EQ(result, expected);
        EXPECT_TRUE(log.contains("ERROR - " + expected)) << name;
        // Owner write is added back after each case, so the files are writable again when the case
        // ends.
        fs::permissions(game() / name, fs::perms::owner_write, fs::perm_options::add);
    }
    // Exactly the two files remain, with no partial or temporary files beside them.
    EXPECT_EQ(std::distance(fs::directory_iterator(game()), fs::directory_iterator()), 2);
}

#ifndef _WIN32
// Only on non-Windows builds. big_ini grows past 8192 bytes with lines named after its size at the
// time; the first is "Setting22=value", as "[Defaults]\nSound=TRUE\n" is 22 bytes.
TEST_F(ConfigFiles, a_full_disk_leaves_the_old_file_whole_and_nothing_beside_it) {
    std::string big_ini = "[Defaults]\nSound=TRUE\n";
    while (big_ini.size() < 8192) {
        big_ini += "Setting" + std::to_string(big_ini.size()) + "=value\n";
    }
    struct Case {
        std::string what;
        std::string name;
        std::optional<std::string> before;  // none: the file is missing
        std::function<void(const std::string&)> configure;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"a rewrite of eqclient.ini", "eqclient.ini", big_ini,
         [](const std::string& path) { configure_eqclient(path, 0); }, "ERROR - Failed to configure eqclient.ini: "},
        {"a new eqclient.ini", "eqclient.ini", std::nullopt,
         [](const std::string& path) { configure_eqclient(path, 0); }, "ERROR - Failed to configure eqclient.ini: "},
        {"eqhost.txt", "eqhost.txt", "[LoginServer]\nHost=old.example:5999",
         [](const std::string& path) { configure_eqhost(path, 1); }, "ERROR - Failed to configure eqhost.txt: "},
    };
    for (const auto& [what, name, before, configure, failure] : cases) {
        // Each case starts from an empty game folder, so files from earlier cases cannot count.
        fs::remove_all(game());
        fs::create_directories(game());
        if (before) {
            write_file(game() / name, *before);
        }
        LogCapture log;
        {
            // The 16-byte cap holds only inside this block, so the reads and checks after it run
            // without it.
            test::FileSizeLimit full_disk(16);  // smaller than any of the new contents
            configure(path_of(name));
        }
        if (before) {
            EXPECT_EQ(read_file(game() / name), *before) << what;
        }
        // No partial file: the old one alone, or nothing at all.
        EXPECT_EQ(std::distance(fs::directory_iterator(game()), fs::directory_iterator()), before ? 1 : 0) << what;
        // The failure must carry the case's prefix and end with the system's "File too large"
        // text, and neither success message may be logged.
        const auto messages = log.messages();
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
            return m.starts_with(failure) && m.ends_with("File too large");
        })) << what;
        EXPECT_FALSE(log.contains("INFO - Configured eqhost.txt successfully.")) << what;
        EXPECT_FALSE(log.contains("INFO - Updated Sound setting in eqclient.ini.")) << what;
    }
}
#endif

// The mode is read back from the file system before the rewrite, and the rewrite must leave
// exactly that mode.
TEST_F(ConfigFiles, rewrite_keeps_the_file_mode) {
    write_file(game() / "eqclient.ini", "Sound=TRUE\n");
    fs::permissions(game() / "eqclient.ini", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                    fs::perm_options::replace);
    // The mode as the file system keeps it (on Windows only the read-only flag).
    const fs::perms mode = fs::status(game() / "eqclient.ini").permissions();
    configure_eqclient(path_of("eqclient.ini"), 0);
    EXPECT_EQ(read_file(game() / "eqclient.ini"), text_to_disk(host_platform(), "Sound=FALSE\n"));
    EXPECT_EQ(fs::status(game() / "eqclient.ini").permissions(), mode);
}

}  // namespace
}  // namespace dorazo
