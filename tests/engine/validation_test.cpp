// First-run validation against the built-in reference table, on a real game
// folder. The shipped stand-in table gives every file a known content: the
// file's own key followed by a line feed (see assets/README.md), so the tests
// can write matching files.
#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "app/platform.h"
#include "app/settings.h"
#include "patcher/digest_cache.h"
#include "patcher/initial_hashes.h"
#include "patcher/patcher.h"
#include "tests/support/test_support.h"

namespace dorazo {
namespace {

using test::LogCapture;
using test::RecordingSink;

std::vector<std::string> all_keys() {
    std::vector<std::string> keys;
    for (const InitialHash& row : initial_hashes()) {
        keys.emplace_back(row.path);
    }
    return keys;
}

std::string table_digest(std::string_view key) {
    for (const InitialHash& row : initial_hashes()) {
        if (row.path == key) {
            return std::string(row.md5);
        }
    }
    return "";
}

// The content the stand-in table expects for a key.
std::string stand_in_content(std::string_view key) { return std::string(key) + "\n"; }

std::vector<std::string> without(std::vector<std::string> keys, const std::vector<std::string>& dropped) {
    keys.erase(std::remove_if(keys.begin(), keys.end(),
                              [&](const std::string& key) {
                                  return std::find(dropped.begin(), dropped.end(), key) != dropped.end();
                              }),
               keys.end());
    return keys;
}

class ValidationTest : public test::SandboxedTest {
protected:
    void SetUp() override {
        SandboxedTest::SetUp();
        test::fs::create_directories(game());
        patcher_ = std::make_unique<Patcher>(from_fs_path(game()), settings_, "http://127.0.0.1/", config_dir());
    }

    [[nodiscard]] test::fs::path game() const { return sandbox() / "game"; }
    [[nodiscard]] std::string game_path(std::string_view key) const {
        return join_path(host_platform(), from_fs_path(game()), key);
    }
    // Skips a test that needs files of known content when the program was built
    // with a real client's table.
    [[nodiscard]] static bool stand_in_table() {
        return table_digest("eqgame.exe") == test::md5_lower(stand_in_content("eqgame.exe"));
    }

    Settings settings_{SettingsMap::object()};
    std::unique_ptr<Patcher> patcher_;
};

TEST_F(ValidationTest, empty_game_folder_reports_every_row_in_table_order) {
    LogCapture log;
    RecordingSink sink;
    const std::vector<std::string> result = patcher_->validate_initial_files(sink);

    EXPECT_EQ(result, all_keys());
    const std::vector<double> progress = sink.progress();
    ASSERT_EQ(progress.size(), 8719U);
    EXPECT_NEAR(progress.front(), 100.0 / 8719.0, 1e-12);  // about 0.011
    EXPECT_DOUBLE_EQ(progress.back(), 100.0);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end(), std::less_equal<>()));
    EXPECT_EQ(sink.events().size(), progress.size());  // nothing but progress reaches the window

    EXPECT_TRUE(log.contains("INFO - Validating files on first run."));
    // A count, then one record per file: no line of hundreds of kilobytes in the log.
    EXPECT_TRUE(log.contains(fmt::format("INFO - Mismatched or missing files: {}", all_keys().size())));
    std::vector<std::string> listed;
    for (const std::string& message : log.messages()) {
        if (message.starts_with("INFO - Mismatched or missing: ")) {
            listed.push_back(message.substr(std::string_view("INFO - Mismatched or missing: ").size()));
        }
    }
    EXPECT_EQ(listed, all_keys());
    EXPECT_TRUE(log.contains(fmt::format("DEBUG - Checking file: {} (relative: !CheckMinSpec.dll)",
                                         game_path("!CheckMinSpec.dll"))));
    EXPECT_TRUE(log.contains("DEBUG - File missing: zonein.eqg"));
    EXPECT_FALSE(log.contains("INFO - No missing or mismatched files found in initial validation."));
}

TEST_F(ValidationTest, reports_only_missing_differing_and_unreadable_files) {
    if (!stand_in_table()) {
        GTEST_SKIP() << "built with a real client's table: no row has a known content";
    }
    // Matches, although the table holds the digest in lowercase.
    test::write_file(game() / "eqgame.exe", stand_in_content("eqgame.exe"));
    test::write_file(game() / "Release Notes.txt", stand_in_content("Release Notes.txt"));
    // Differs.
    test::write_file(game() / "zonein.eqg", "an older zone\n");
    // Exists but cannot be read as a file; the walk goes on past it.
    test::fs::create_directories(game() / "arelisvillage.mp3");

    LogCapture log;
    RecordingSink sink;
    const std::vector<std::string> result = patcher_->validate_initial_files(sink);

    EXPECT_EQ(result, without(all_keys(), {"eqgame.exe", "Release Notes.txt"}));
    EXPECT_EQ(sink.progress().size(), 8719U);

    const std::string expected = test::md5_upper(stand_in_content("eqgame.exe"));
    EXPECT_TRUE(log.contains("DEBUG - Comparing file: eqgame.exe"));
    EXPECT_TRUE(log.contains("DEBUG - Expected Hash: " + expected));
    EXPECT_TRUE(log.contains("DEBUG - Computed Hash: " + expected));
    EXPECT_FALSE(log.contains("DEBUG - File mismatch: eqgame.exe"));
    EXPECT_TRUE(log.contains("DEBUG - File mismatch: zonein.eqg"));
    EXPECT_TRUE(log.contains("DEBUG - File mismatch: arelisvillage.mp3"));
    EXPECT_FALSE(log.contains("DEBUG - File missing: arelisvillage.mp3"));
    EXPECT_TRUE(log.contains("DEBUG - File missing: arelis_assets.txt"));  // the row after it
}

TEST_F(ValidationTest, subfolder_rows_reach_the_subfolder_only_on_windows) {
    if (!stand_in_table()) {
        GTEST_SKIP() << "built with a real client's table: no row has a known content";
    }
    const std::string key = "ActorEffects\\\\8starsp501.dds";
    test::write_file(game() / "ActorEffects" / "8starsp501.dds", stand_in_content(key));

    LogCapture log;
    RecordingSink sink;
    const std::vector<std::string> result = patcher_->validate_initial_files(sink);

    const bool reported = std::find(result.begin(), result.end(), key) != result.end();
    if (host_platform() == Platform::Windows) {
        EXPECT_FALSE(reported);
    } else {
        // The key goes to the file system as stored: the backslashes are part
        // of one file name here.
        EXPECT_TRUE(reported);
        EXPECT_TRUE(log.contains("DEBUG - File missing: " + key));
        EXPECT_TRUE(log.contains(fmt::format("DEBUG - Checking file: {}/{} (relative: {})", from_fs_path(game()), key,
                                             key)));
    }
}

#ifndef _WIN32
TEST_F(ValidationTest, on_posix_a_file_named_like_the_key_matches) {
    if (!stand_in_table()) {
        GTEST_SKIP() << "built with a real client's table: no row has a known content";
    }
    const std::string key = "ActorEffects\\\\8starsp501.dds";
    test::write_file(game() / key, stand_in_content(key));  // one file at the top, backslashes in its name

    RecordingSink sink;
    const std::vector<std::string> result = patcher_->validate_initial_files(sink);

    EXPECT_EQ(std::find(result.begin(), result.end(), key), result.end());
    EXPECT_EQ(result.size(), 8718U);
}
#endif

TEST_F(ValidationTest, hashing_on_many_threads_logs_and_reports_exactly_what_one_thread_does) {
    if (!stand_in_table()) {
        GTEST_SKIP() << "built with a real client's table: no row has a known content";
    }
    // Matching, differing and unreadable rows among the missing ones.
    std::size_t written = 0;
    for (const InitialHash& row : initial_hashes()) {
        const std::string key(row.path);
        if (key.find('\\') != std::string::npos || written++ % 50 != 0) {
            continue;
        }
        test::write_file(game() / key, written % 3 == 0 ? "a differing file\n" : stand_in_content(key));
    }
    test::fs::create_directories(game() / "arelisvillage.mp3");
    test::fs::create_directories(config_dir());  // as start-up leaves it

    const auto run = [&](std::size_t threads) {
        test::fs::remove(digest_cache_path(config_dir()));  // each run starts without one, and says so
        patcher_->hashing_threads = threads;
        LogCapture log;
        RecordingSink sink;
        const std::vector<std::string> result = patcher_->validate_initial_files(sink);
        return std::make_tuple(result, log.messages(), sink.events());
    };
    const auto one = run(1);
    EXPECT_LT(std::get<0>(one).size(), 8719U - 50U);
    for (const std::size_t threads : {2U, 8U}) {
        SCOPED_TRACE(threads);
        const auto many = run(threads);
        EXPECT_EQ(std::get<0>(many), std::get<0>(one));
        const auto& [one_log, many_log] = std::tie(std::get<1>(one), std::get<1>(many));
        const auto differs = std::mismatch(one_log.begin(), one_log.end(), many_log.begin(), many_log.end());
        EXPECT_TRUE(differs.first == one_log.end() && differs.second == many_log.end())
            << (differs.first == one_log.end() ? "(end)" : *differs.first) << "\n   vs "
            << (differs.second == many_log.end() ? "(end)" : *differs.second);
        EXPECT_EQ(std::get<2>(many), std::get<2>(one));
    }
}

TEST_F(ValidationTest, the_files_the_validation_read_are_not_read_again_by_the_next_comparison) {
    if (!stand_in_table()) {
        GTEST_SKIP() << "built with a real client's table: no row has a known content";
    }
    test::write_file(game() / "eqgame.exe", stand_in_content("eqgame.exe"));
    test::write_file(game() / "zonein.eqg", "an older zone\n");
    test::fs::create_directories(config_dir());  // as start-up leaves it
    // The files were written a moment ago: with the production step the
    // comparison would not trust what the validation read of them.
    patcher_->timings.timestamp_step = std::chrono::milliseconds(0);
    RecordingSink sink;
    (void)patcher_->validate_initial_files(sink);

    const std::string list = "eqgame.exe," + test::md5_upper(stand_in_content("eqgame.exe")) + "\nzonein.eqg," +
                             test::md5_upper(stand_in_content("zonein.eqg")) + "\n";
    test::write_file(patcher_->local_file_list_path(), list);
    settings_.set("repatch_all", 0);
    LogCapture log;
    const FileStatus status = patcher_->check_file_status(sink);
    EXPECT_EQ(status.changed, (std::vector<FileEntry>{{"zonein.eqg", test::md5_upper(stand_in_content("zonein.eqg"))}}));
    const auto messages = log.messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.starts_with("DEBUG - Computed hash for "); }),
              0);
    EXPECT_TRUE(log.contains("DEBUG - File verified: eqgame.exe"));
}

}  // namespace
}  // namespace dorazo
