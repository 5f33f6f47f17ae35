/*
 * Tests for picking a season from a calendar of month-day ranges and for switching the game's
 * seasonal files to match. get_current_season scans a range table for a date and logs its choice,
 * and seasonal_variant_name builds a variant's file name from a plain name and a season. The
 * SeasonSwitch fixture fills a sandboxed game folder with halloween and september variants. It
 * then drives Patcher::update_season_files through a replaced today hook and checks the plain
 * files, the log records and the season stored in Settings and in settings.json.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/constants.h"
#include "app/settings.h"
#include "client/season.h"
#include "patcher/patcher.h"
#include "tests/support/test_support.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace dorazo {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::read_file;
using test::write_file;

TEST(SeasonCalendar, boundary_dates_fall_in_the_right_season) {
    // Each pair sits on one side of a boundary: 3/20 is still january and 3/21 is march. October
    // is carved out of the september span, since 9/30 and 11/1 both give september while 10/1 and
    // 10/31 give halloween. 2/29 checks that a leap day is accepted.
    const std::vector<std::pair<MonthDay, std::string>> cases = {
        {{1, 1}, "january"},    {{2, 29}, "january"},    {{3, 20}, "january"},   {{3, 21}, "march"},
        {{6, 20}, "march"},     {{6, 21}, "june"},       {{9, 20}, "june"},      {{9, 21}, "september"},
        {{9, 30}, "september"}, {{10, 1}, "halloween"},  {{10, 31}, "halloween"}, {{11, 1}, "september"},
        {{11, 30}, "september"}, {{12, 1}, "december"},  {{12, 31}, "december"},
    };
    for (const auto& [day, season] : cases) {
        EXPECT_EQ(get_current_season(SEASON_RANGES, day), season) << day.month << "/" << day.day;
    }
}

// 3/15 to 3/31 lies in both ranges, so a date there shows which range the lookup takes; July lies
// in neither.
const SeasonRanges OVERLAPPING_TABLE = {{"spring", {{3, 1}, {3, 31}}}, {"also", {{3, 15}, {4, 1}}}};

TEST(SeasonCalendar, the_first_range_holding_the_date_wins) {
    LogCapture log;
    EXPECT_EQ(get_current_season(OVERLAPPING_TABLE, MonthDay{3, 20}), "spring");
    EXPECT_TRUE(log.contains("DEBUG - Current season is: spring"));
}

TEST(SeasonCalendar, a_date_in_no_range_gives_no_season) {
    LogCapture log;
    // With no range holding 7/1 the lookup gives an empty optional rather than falling back to
    // some season.
    EXPECT_EQ(get_current_season(OVERLAPPING_TABLE, MonthDay{7, 1}), std::nullopt);
    EXPECT_TRUE(log.contains("DEBUG - No matching season found."));
}

TEST(SeasonCalendar, variant_names_replace_every_clz) {
    EXPECT_EQ(seasonal_variant_name("clz.emt", "june"), "clz_june.emt");
    EXPECT_EQ(seasonal_variant_name("clz_EnvironmentEmitters.txt", "halloween"),
              "clz_halloween_EnvironmentEmitters.txt");
    // Every occurrence of clz is replaced, the extension included: clz.clz with x gives
    // clz_x.clz_x, while clz.emt with june gives clz_june.emt.
    EXPECT_EQ(seasonal_variant_name("clz.clz", "x"), "clz_x.clz_x");
}

class SeasonSwitch : public test::SandboxedTest {
protected:
    void SetUp() override {
        SandboxedTest::SetUp();
        fs::create_directories(game());
        fs::create_directories(config_dir());
        settings_ = std::make_unique<Settings>(default_settings(from_fs_path(game())));
        patcher_ = std::make_unique<Patcher>(game(), *settings_, "x.csv", config_dir());
        for (const char* season : {"halloween", "september"}) {
            for (const std::string_view file : SEASONAL_FILES) {
                write_file(game() / seasonal_variant_name(file, season), std::string(season) + " " + std::string(file));
            }
        }
    }
    void TearDown() override {
        // The patcher is reset first, so it never outlives the settings object it was built from.
        patcher_.reset();
        settings_.reset();
        SandboxedTest::TearDown();
    }

    [[nodiscard]] fs::path game() const { return sandbox() / "game"; }
    [[nodiscard]] std::string plain(std::string_view file) const { return read_file(game() / file); }
    [[nodiscard]] fs::path settings_file() const { return config_dir() / "settings.json"; }

    std::unique_ptr<Settings> settings_;
    std::unique_ptr<Patcher> patcher_;
};

TEST_F(SeasonSwitch, first_run_switches_every_file_and_stores_the_season) {
    // 10/31 is the last halloween day, and no season is stored yet, so every file is switched.
    patcher_->today = [] { return MonthDay{10, 31}; };
    LogCapture log;
    patcher_->update_season_files();
    for (const std::string_view file : SEASONAL_FILES) {
        EXPECT_EQ(plain(file), "halloween " + std::string(file));
        EXPECT_TRUE(log.contains("INFO - Updated " + std::string(file) + " to " +
                                 seasonal_variant_name(file, "halloween")));
    }
    EXPECT_EQ(settings_->get("season"), "halloween");
    // The season must reach the settings file on disk, not only the in-memory Settings.
    EXPECT_NE(read_file(settings_file()).find("\"season\": \"halloween\""), std::string::npos);

    // The next day is another season: the plain files follow.
    patcher_->today = [] { return MonthDay{11, 1}; };
    // repatch_all is off, so this second switch comes from the change of season alone.
    settings_->set("repatch_all", 0);
    patcher_->update_season_files();
    for (const std::string_view file : SEASONAL_FILES) {
        EXPECT_EQ(plain(file), "september " + std::string(file));
    }
    EXPECT_EQ(settings_->get("season"), "september");
}

TEST_F(SeasonSwitch, same_season_without_repatch_all_touches_nothing) {
    patcher_->today = [] { return MonthDay{10, 5}; };
    // false is used where 0 would do; a stored false counts as zero, as the SettingsSwitches test
    // checks.
    settings_->set("repatch_all", false);
    settings_->set("season", "halloween");
    // Sentinel contents: any save or copy would overwrite them, and clz.emt must not even be
    // created.
    write_file(settings_file(), "left alone");
    write_file(game() / "clz.eqg", "player's own");
    LogCapture log;
    patcher_->update_season_files();
    EXPECT_TRUE(log.contains("INFO - Season is already set to halloween. No updates needed."));
    EXPECT_EQ(read_file(settings_file()), "left alone");
    EXPECT_EQ(plain("clz.eqg"), "player's own");
    EXPECT_FALSE(fs::exists(game() / "clz.emt"));
}

TEST_F(SeasonSwitch, same_season_with_repatch_all_switches_again) {
    patcher_->today = [] { return MonthDay{10, 5}; };
    // With repatch_all on, even an unchanged season rewrites the plain files, restoring the
    // damaged clz.eqg.
    settings_->set("repatch_all", 1);
    settings_->set("season", "halloween");
    write_file(game() / "clz.eqg", "damaged");
    patcher_->update_season_files();
    EXPECT_EQ(plain("clz.eqg"), "halloween clz.eqg");
    EXPECT_EQ(plain("clz.zon"), "halloween clz.zon");
}

TEST_F(SeasonSwitch, missing_variant_is_warned_and_the_season_stored_anyway) {
    patcher_->today = [] { return MonthDay{10, 5}; };
    fs::remove(game() / "clz_halloween.eqg");
    write_file(game() / "clz.eqg", "before");
    LogCapture log;
    patcher_->update_season_files();
    EXPECT_TRUE(log.contains("WARNING - Seasonal file clz_halloween.eqg not found."));
    // The plain file is left as it was, yet the other files switch and the season is stored, so
    // one missing variant does not stop the run.
    EXPECT_EQ(plain("clz.eqg"), "before");
    EXPECT_EQ(plain("clz.emt"), "halloween clz.emt");
    EXPECT_EQ(settings_->get("season"), "halloween");
}

TEST_F(SeasonSwitch, a_failed_copy_is_logged_and_the_others_go_on) {
    patcher_->today = [] { return MonthDay{10, 5}; };
    fs::remove(game() / "clz_halloween.zon");
    // A directory under the variant's name exists but cannot be copied as a file, so the failure
    // comes from the copy itself rather than from the missing-variant check.
    fs::create_directories(game() / "clz_halloween.zon");  // a variant that cannot be copied
    LogCapture log;
    patcher_->update_season_files();
    const auto messages = log.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
        return m.starts_with("ERROR - Failed to update clz.zon: ");
    }));
    EXPECT_EQ(plain("clz_EnvironmentEmitters.txt"), "halloween clz_EnvironmentEmitters.txt");
    EXPECT_EQ(settings_->get("season"), "halloween");
    // No temporary copy was left behind.
    for (const auto& entry : fs::directory_iterator(game())) {
        EXPECT_FALSE(entry.path().extension() == ".tmp") << entry.path();
    }
}

TEST_F(SeasonSwitch, a_read_only_plain_file_is_a_failed_copy_and_the_others_go_on) {
    patcher_->today = [] { return MonthDay{10, 5}; };
    const fs::path kept = game() / "clz.eqg";
    write_file(kept, "the player's own, read-only");
    // Read bits only, so replacing the plain file fails; the test expects an error record and no
    // success record for clz.eqg.
    fs::permissions(kept, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::replace);
    LogCapture log;
    patcher_->update_season_files();
    EXPECT_EQ(plain("clz.eqg"), "the player's own, read-only");
    const auto messages = log.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
        return m.starts_with("ERROR - Failed to update clz.eqg: ");
    }));
    EXPECT_FALSE(log.contains("INFO - Updated clz.eqg to clz_halloween.eqg"));
    EXPECT_EQ(plain("clz.emt"), "halloween clz.emt");
    EXPECT_EQ(plain("clz.zon"), "halloween clz.zon");
    EXPECT_EQ(settings_->get("season"), "halloween");
    // Nothing beside it: eight variants and four plain files.
    EXPECT_EQ(std::distance(fs::directory_iterator(game()), fs::directory_iterator()), 12);
    // Write permission goes back to the owner before teardown removes the sandbox.
    fs::permissions(kept, fs::perms::owner_write, fs::perm_options::add);
}

TEST_F(SeasonSwitch, copies_carry_the_variants_times_and_mode) {
    patcher_->today = [] { return MonthDay{10, 5}; };
    const fs::path variant = game() / "clz_halloween.emt";
    // Backdates the variant by 400 days, so a copy stamped with the current time would show a
    // different write time.
    const auto old_time = fs::last_write_time(variant) - std::chrono::hours(24 * 400);
    fs::last_write_time(variant, old_time);
    // An unusual mode, owner read-write and group read, so a copy made with default permissions
    // would differ.
    fs::permissions(variant, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read,
                    fs::perm_options::replace);
    write_file(game() / "clz.emt", "old");
    patcher_->update_season_files();
    EXPECT_EQ(fs::last_write_time(game() / "clz.emt"), old_time);
    // The mode as the file system keeps it (on Windows only the read-only flag).
    EXPECT_EQ(fs::status(game() / "clz.emt").permissions(), fs::status(variant).permissions());
#ifndef _WIN32
    // On POSIX the access time is compared too, in whole seconds, through stat, since
    // std::filesystem gives no access time.
    struct stat variant_info {};
    struct stat plain_info {};
    ASSERT_EQ(::stat(variant.c_str(), &variant_info), 0);
    ASSERT_EQ(::stat((game() / "clz.emt").c_str(), &plain_info), 0);
    EXPECT_EQ(plain_info.st_atim.tv_sec, variant_info.st_atim.tv_sec);
#endif
}

}  // namespace
}  // namespace dorazo
