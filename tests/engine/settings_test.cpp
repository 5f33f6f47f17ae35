/*
 * Tests for the settings file: load_settings reads config_dir()/settings.json into a SettingsMap
 * merged over default_settings, and save_settings writes a Settings object back. Helpers that
 * format the file text and read switch values are tested as well. Loading must fall back to the
 * defaults, log an error and leave the file untouched when the input is broken, oddly shaped, too
 * deep or too large, and must drop an overlong last_directory on its own. Saving must keep key
 * order and file mode, and must keep the old file with no temporary left behind when a write,
 * flush or rename fails. Values set through override_unsaved are read but never written.
 */
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "app/files.h"
#include "app/settings.h"
#include "tests/support/test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace dorazo {
namespace {

namespace fs = std::filesystem;

using test::LogCapture;
using test::read_file;
using test::write_file;

// The fixture creates the configuration directory only when a test writes a file, so the
// missing-file test can check that loading creates nothing.
class SettingsTest : public test::SandboxedTest {
protected:
    fs::path file() const { return config_dir() / "settings.json"; }
    void write_settings(std::string_view text) {
        fs::create_directories(config_dir());
        write_file(file(), text);
    }
    // Lists keys in the map's own iteration order, which the tests compare to check that key order
    // is kept.
    static std::vector<std::string> keys(const SettingsMap& map) {
        std::vector<std::string> result;
        for (const auto& [key, value] : map.items()) {
            result.push_back(key);
        }
        return result;
    }
    // The default keys, in the order the defaults hold them and the file is written in.
    const std::vector<std::string> default_keys{"last_directory", "run_after_patch", "repatch_all", "enable_sound",
                                                "use_eqemu",      "auto_split",      "log_split_size", "season"};
};

TEST_F(SettingsTest, missing_file_gives_the_eight_defaults_and_creates_nothing) {
    LogCapture log;
    // The second argument is the game folder that the default last_directory takes.
    const SettingsMap map = load_settings(config_dir(), "/games/eq");
    EXPECT_EQ(keys(map), default_keys);
    EXPECT_EQ(map["last_directory"], "/games/eq");
    EXPECT_EQ(map["run_after_patch"], 1);
    EXPECT_EQ(map["use_eqemu"], 0);
    EXPECT_EQ(map["log_split_size"], 100);
    EXPECT_TRUE(map["season"].is_null());
    EXPECT_FALSE(fs::exists(config_dir()));
    EXPECT_TRUE(log.contains(fmt::format("INFO - No settings file found. Using default settings: {}", map.dump())));
}

TEST_F(SettingsTest, broken_files_fall_back_to_defaults_with_their_own_record) {
    struct Case {
        const char* name;
        std::string text;
        const char* record_start;
    };
    // Valid JSON nested 100,000 lists deep; deep_object below is 100,000 nested objects of the
    // form {"a":{"a":...0}}, also valid.
    const std::string deep_list = std::string(100000, '[') + std::string(100000, ']');
    std::string deep_object;
    for (int i = 0; i < 100000; ++i) {
        deep_object += "{\"a\":";
    }
    deep_object += "0" + std::string(100000, '}');
    // Text that is not JSON gets the decode-error record, while JSON of the wrong shape, depth or
    // size gets the unexpected-error record. The unclosed lists may fail either way, so only the
    // ERROR prefix is required.
    const Case cases[] = {
        {"empty", "", "ERROR - JSON decode error in settings file: "},
        {"cut short", "{\"season\": ", "ERROR - JSON decode error in settings file: "},
        {"a list", "[]", "ERROR - Unexpected error while loading settings: "},
        {"a text", "\"text\"", "ERROR - Unexpected error while loading settings: "},
        // Outside input that would take the start-up down if walked without a bound.
        {"lists 100,000 deep", deep_list, "ERROR - Unexpected error while loading settings: "},
        {"unclosed lists 100,000 deep", std::string(100000, '['), "ERROR - "},
        {"objects 100,000 deep", deep_object, "ERROR - Unexpected error while loading settings: "},
        {"deep below a known key", "{\"season\": " + deep_list + "}",
         "ERROR - Unexpected error while loading settings: "},
        {"too large", "{\"season\": \"" + std::string(2 * 1024 * 1024, 'x') + "\"}",
         "ERROR - Unexpected error while loading settings: "},
    };
    for (const auto& [name, text, record_start] : cases) {
        SCOPED_TRACE(name);
        write_settings(text);
        LogCapture log;
        const SettingsMap map = load_settings(config_dir(), "/games/eq");
        // Every case falls back to the full defaults for the given game folder.
        EXPECT_EQ(map, default_settings("/games/eq"));
        const auto messages = log.messages();
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                                [&](const std::string& m) { return m.rfind(record_start, 0) == 0; }));
        // Comparing with == inside EXPECT_TRUE keeps a multi-megabyte text out of the failure
        // message that EXPECT_EQ would print.
        EXPECT_TRUE(read_file(file()) == text) << "a file that failed to load is left untouched";
    }
    // Nesting the program may meet in a hand-edited file still loads.
    write_settings("{\"extra\": " + std::string(20, '[') + std::string(20, ']') + "}");
    // Twenty levels of nesting must still load, and the unknown key survives the merge.
    EXPECT_TRUE(load_settings(config_dir(), "/games/eq").contains("extra"));
    // A list parses, so it is logged before it is refused.
    write_settings("[]");
    LogCapture log;
    (void)load_settings(config_dir(), "/games/eq");
    // The DEBUG record shows the parsed text even though the list is then refused and the defaults
    // are used.
    EXPECT_TRUE(log.contains("DEBUG - Loaded settings from file: []"));
}

TEST_F(SettingsTest, a_path_longer_than_any_system_accepts_is_unreadable_and_the_rest_is_kept) {
    // 900 KB of path: no system opens it, the field would take seconds to lay
    // out and every record naming the game folder would carry it.
    const std::string absurd(900 * 1024, 'a');
    // A value of exactly MAX_SETTINGS_PATH_LENGTH bytes is the longest one kept.
    const std::string longest_allowed(MAX_SETTINGS_PATH_LENGTH, 'b');
    for (const auto& [stored, kept] : {std::pair{absurd, false}, std::pair{longest_allowed, true}}) {
        SettingsMap written = SettingsMap::object();
        written["last_directory"] = stored;
        written["enable_sound"] = 0;
        write_settings(written.dump());
        LogCapture log;
        const SettingsMap map = load_settings(config_dir(), "/games/eq");
        // Only last_directory falls back to the game folder; enable_sound keeps the file's 0, so
        // one bad value does not discard the rest.
        EXPECT_EQ(map["last_directory"], kept ? stored : std::string("/games/eq")) << stored.size();
        EXPECT_EQ(map["enable_sound"], 0);
        // The error record names the value's length and the limit instead of the value itself.
        EXPECT_EQ(log.contains(fmt::format("ERROR - The settings value last_directory is {} bytes long, more than the {} "
                                           "a path may have; using the default.",
                                           stored.size(), MAX_SETTINGS_PATH_LENGTH)),
                  !kept);
        for (const std::string& line : log.lines()) {
            // No record may come near the size of the 900 KiB value, which would mean the value
            // was echoed.
            EXPECT_LT(line.size(), 64U * 1024) << "a record carries the whole value";
        }
    }
}

TEST_F(SettingsTest, merge_keeps_defaults_first_and_unknown_keys_after) {
    // Keys come out of default order, with two unknown keys, first_use and custom, mixed in.
    write_settings(R"({"first_use": false, "season": "june", "custom": [1, 2], "last_directory": "/x", "run_after_patch": 0,
                       "repatch_all": 0, "enable_sound": 0, "use_eqemu": 1, "auto_split": 0, "log_split_size": 7})");
    Settings settings(load_settings(config_dir(), "/games/eq"));
    const SettingsMap map = settings.snapshot();
    std::vector<std::string> expected = default_keys;
    expected.push_back("first_use");
    expected.push_back("custom");
    // After the merge the defaults come first in their own order, then the unknown keys in file
    // order. The file's values win, such as season june and log_split_size 7.
    EXPECT_EQ(keys(map), expected);
    EXPECT_EQ(map["season"], "june");
    EXPECT_EQ(map["log_split_size"], 7);

    save_settings(settings, config_dir());
    // Saving and parsing back must keep the same order and the custom list unchanged.
    const SettingsMap saved = SettingsMap::parse(read_file(file()));
    EXPECT_EQ(keys(saved), expected);
    EXPECT_EQ(saved["custom"], SettingsMap::parse("[1, 2]"));
}

TEST_F(SettingsTest, file_form_is_byte_exact_for_both_line_end_flavours) {
    // Backslashes in the Windows-style path are doubled in the file text.
    SettingsMap map = default_settings("C:\\Games\\EQ");
    map["season"] = "december";
    map["first_use"] = false;
    const std::string lines[] = {
        "{",
        "    \"last_directory\": \"C:\\\\Games\\\\EQ\",",
        "    \"run_after_patch\": 1,",
        "    \"repatch_all\": 1,",
        "    \"enable_sound\": 1,",
        "    \"use_eqemu\": 0,",
        "    \"auto_split\": 1,",
        "    \"log_split_size\": 100,",
        "    \"season\": \"december\",",
        "    \"first_use\": false",
        "}",
    };
    for (const auto& [platform, end] : {std::pair{Platform::Posix, "\n"}, std::pair{Platform::Windows, "\r\n"}}) {
        std::string expected;
        // Joins the lines with the platform's line end and puts none after the closing brace, so
        // the expected text has no trailing newline; each entry has a four-space indent and ": "
        // between key and value.
        for (std::size_t i = 0; i < std::size(lines); ++i) {
            expected += lines[i];
            if (i + 1 < std::size(lines)) {
                expected += end;
            }
        }
        EXPECT_EQ(settings_file_text(map, platform), expected);
    }
}

TEST_F(SettingsTest, non_ascii_is_escaped_and_read_back_unchanged) {
    const std::string directory = "/games/\xC3\x89v\xC3\xA8nement \xF0\x9D\x84\x9E";  // "Évènement 𝄞"
    Settings settings(default_settings(directory));
    fs::create_directories(config_dir());
    save_settings(settings, config_dir());
    const std::string text = read_file(file());
    EXPECT_NE(text.find(R"(/games/\u00c9v\u00e8nement \ud834\udd1e)"), std::string::npos) << text;
    EXPECT_TRUE(std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    // Loading with a different game folder shows that the path comes back from the file as the
    // same UTF-8 bytes.
    EXPECT_EQ(load_settings(config_dir(), "/other")["last_directory"], directory);
}

TEST_F(SettingsTest, failed_save_is_logged_and_creates_nothing) {
    Settings settings(default_settings("/games/eq"));
    {
        LogCapture log;
        save_settings(settings, config_dir());  // the configuration directory does not exist
        const auto messages = log.messages();
        // The record starts with the settings path, and the system's reason follows the colon.
        const std::string start = fmt::format("ERROR - Error saving settings to {}: ", from_fs_path(file()));
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                                [&](const std::string& m) { return m.rfind(start, 0) == 0; }));
        EXPECT_FALSE(fs::exists(config_dir()));
    }
    // A save that cannot replace the file leaves no temporary behind.
    fs::create_directories(file() / "not-empty");  // a directory where the file should be: the rename fails
    save_settings(settings, config_dir());
    EXPECT_TRUE(fs::is_directory(file()));
    for (const auto& entry : fs::directory_iterator(config_dir())) {
        EXPECT_EQ(entry.path().extension() == ".tmp", false) << "temporary left behind: " << entry.path();
    }
}

#ifndef _WIN32
TEST_F(SettingsTest, save_keeps_the_file_mode) {
    write_settings("{}");
    // The existing file is owner read-write only, and the save must carry that mode over to the
    // new file.
    fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write);
    Settings settings(default_settings("/games/eq"));
    save_settings(settings, config_dir());
    EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(SettingsMap::parse(read_file(file())), default_settings("/games/eq"));
}
#endif

#ifdef __linux__
// The descriptors this process holds.
std::size_t open_descriptors() {
    std::size_t count = 0;
    // The iterator's own descriptor is counted too, but it is open in both calls, so the before
    // and after counts still compare.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

TEST_F(SettingsTest, a_save_whose_flush_fails_closes_its_file_and_keeps_the_old_one) {
    write_settings("{\"season\": \"june\"}");
    // The save's temporary will be the next name after this one; a FIFO there
    // takes the bytes but refuses fsync (EINVAL).
    const std::string probe = temporary_sibling(file()).filename().string();
    const std::size_t dash = probe.rfind('-');
    // The probe's name ends in -<counter>.tmp; stoul reads the digits and stops at the dot, so a
    // probe ending -7.tmp predicts -8.tmp for the save, on the premise that each call takes the
    // next counter.
    const unsigned long counter = std::stoul(probe.substr(dash + 1));
    const fs::path next = config_dir() / (probe.substr(0, dash + 1) + std::to_string(counter + 1) + ".tmp");
    ASSERT_EQ(::mkfifo(next.c_str(), 0600), 0);
    // The reader is opened first so that the save's open for writing finds a reader and does not
    // block; the small settings text fits in the FIFO's buffer.
    const int reader = ::open(next.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);

    Settings settings(default_settings("/games/eq"));
    // Counted after the reader is open, so only a descriptor the save fails to close changes the
    // count.
    const std::size_t before = open_descriptors();
    LogCapture log;
    save_settings(settings, config_dir());
    EXPECT_EQ(open_descriptors(), before) << "the temporary's descriptor leaked";
    ::close(reader);

    const auto messages = log.messages();
    const std::string start = fmt::format("ERROR - Error saving settings to {}: ", from_fs_path(file()));
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
        // "Invalid argument" is the system text for EINVAL, which shows that the flush's error is
        // reported and not a later one.
        return m.rfind(start, 0) == 0 && m.find("Invalid argument") != std::string::npos;
    })) << "the flush's own error is reported";
    EXPECT_EQ(read_file(file()), "{\"season\": \"june\"}");
    // symlink_status checks the directory entry itself without following a link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(next))) << "the temporary is removed";
}
#endif

#ifndef _WIN32
TEST_F(SettingsTest, a_save_cut_short_by_a_full_disk_keeps_the_old_file_whole_and_leaves_no_temporary) {
    const std::string old_text = "{\"season\": \"june\"}";
    write_settings(old_text);
    // A 4096-byte game folder makes the saved text larger than the 1000-byte limit set below, so
    // the write fails partway.
    Settings settings(default_settings(std::string(4096, 'p')));  // far more than the limit below

    // A file-size limit stands in for a full disk: writes beyond it fail with
    // EFBIG (the signal that would end the process is ignored meanwhile).
    rlimit saved_limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_limit), 0);
    // SIGXFSZ would end the process when a write passes the limit; ignoring it makes the write
    // fail with EFBIG instead.
    struct sigaction ignore {}, saved_action {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &saved_action), 0);
    rlimit small = saved_limit;
    // Only the soft limit is lowered, so the saved limit can be set back afterwards.
    small.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    LogCapture log;
    // The limit and the signal action are restored right after the save, before the checks read
    // files or the log.
    save_settings(settings, config_dir());
    ::setrlimit(RLIMIT_FSIZE, &saved_limit);
    ::sigaction(SIGXFSZ, &saved_action, nullptr);

    // The old file survives whole even though the new text could not be fully written.
    EXPECT_EQ(read_file(file()), old_text);
    const auto messages = log.messages();
    const std::string start = fmt::format("ERROR - Error saving settings to {}: ", from_fs_path(file()));
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) { return m.rfind(start, 0) == 0; }));
    for (const auto& entry : fs::directory_iterator(config_dir())) {
        // Only settings.json may remain, so the partly written temporary must have been removed.
        EXPECT_EQ(entry.path().filename(), "settings.json") << "left behind: " << entry.path();
    }
}
#endif

TEST_F(SettingsTest, invalid_file_is_replaced_from_defaults_at_the_next_save) {
    // Broken JSON loads as the defaults, and the next save writes those defaults, plus the one
    // change, over the broken file.
    write_settings("{broken");
    Settings settings(load_settings(config_dir(), "/games/eq"));
    settings.set("use_eqemu", 1);
    save_settings(settings, config_dir());
    SettingsMap expected = default_settings("/games/eq");
    expected["use_eqemu"] = 1;
    EXPECT_EQ(SettingsMap::parse(read_file(file())), expected);
}

TEST_F(SettingsTest, overrides_are_read_in_place_of_the_saved_choices_and_never_saved) {
    write_settings("{\"run_after_patch\": 1, \"repatch_all\": 0}");
    Settings settings(load_settings(config_dir(), "/games/eq"));
    // Overrides change what get and contains report but not what a save writes: the file keeps the
    // loaded run_after_patch 1 and repatch_all 0.
    settings.override_unsaved("run_after_patch", 0);
    settings.override_unsaved("repatch_all", 1);
    EXPECT_EQ(settings.get("run_after_patch"), 0);
    EXPECT_EQ(settings.get("repatch_all"), 1);
    EXPECT_TRUE(settings.contains("repatch_all"));

    settings.set("first_use", false);  // what a run itself changes is saved as always
    save_settings(settings, config_dir());
    const SettingsMap saved = SettingsMap::parse(read_file(file()));
    EXPECT_EQ(saved["run_after_patch"], 1);
    EXPECT_EQ(saved["repatch_all"], 0);
    EXPECT_EQ(saved["first_use"], false);
    EXPECT_EQ(settings.get("repatch_all"), 1) << "the override outlives a save";
}

TEST(SettingsSwitches, true_counts_as_one_and_false_as_zero) {
    struct Case {
        SettingsMap value;
        bool equals_one;
        bool equals_zero;
        bool is_true;
    };
    // true and 1 equal 1, and false and 0 equal 0. 2 is true while equal to neither. null and the
    // string "1" are neither equal to either number nor true.
    const Case cases[] = {
        {true, true, false, true},   {false, false, true, false}, {1, true, false, true},
        {0, false, true, false},     {2, false, false, true},     {nullptr, false, false, false},
        {"1", false, false, false},
    };
    for (const auto& [value, equals_one, equals_zero, is_true] : cases) {
        EXPECT_EQ(setting_equals(value, 1), equals_one) << value.dump();
        EXPECT_EQ(setting_equals(value, 0), equals_zero) << value.dump();
        EXPECT_EQ(setting_is_true(value), is_true) << value.dump();
    }
}

}  // namespace
}  // namespace dorazo
