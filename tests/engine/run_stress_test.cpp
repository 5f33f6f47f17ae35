// Many short patch runs, each cancelled from the window's thread at a random
// moment: whatever the moment, the game directory holds only files that are
// untouched or exactly the verified download, and the next run completes.
#include <chrono>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/engine/demo_run_fixture.h"

namespace dorazo::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int MAX_RUNS = 30;
constexpr auto TIME_BUDGET = std::chrono::seconds(40);

class RunStressTest : public DemoRunTest {
protected:
    [[nodiscard]] demo::GenerateOptions generate_options() const override {
        demo::GenerateOptions options;
        options.files = 9;
        options.size_kb = 32;
        return options;
    }

    // What may stand in the game directory after a cancelled run: every
    // listed file as it was or as the server has it, the products of the
    // upkeep stages, and nothing else (no temporary, no partial download).
    ::testing::AssertionResult only_untouched_or_verified_files() const {
        const auto now = file_digests(game_dir());
        std::map<std::string, std::string> server;
        for (const auto& file : layout().files) {
            server[file.path] = file.digest;
        }
        const std::set<std::string> upkeep = {"eqhost.txt",  "eqclient.ini", "clz.emt",
                                              "clz.eqg",     "clz.zon",      "clz_EnvironmentEmitters.txt",
                                              layout().retired_path + ".archive"};
        for (const auto& [path, digest] : now) {
            const auto before = pristine().find(path);
            const bool untouched = before != pristine().end() && before->second == digest;
            const auto listed = server.find(path);
            const bool verified = listed != server.end() && listed->second == digest;
            if (!untouched && !verified && upkeep.count(path) == 0) {
                return ::testing::AssertionFailure() << path << " is neither untouched nor the verified download";
            }
            if (to_fs_path(path).filename().string().rfind("temp_", 0) == 0) {
                return ::testing::AssertionFailure() << "a temporary download was left: " << path;
            }
        }
        for (const auto& [path, digest] : pristine()) {
            if (now.count(path) == 0 && path != layout().retired_path) {
                return ::testing::AssertionFailure() << path << " disappeared";
            }
        }
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult up_to_date() const {
        const auto now = file_digests(game_dir());
        for (const auto& file : layout().files) {
            const auto found = now.find(file.path);
            const bool matches = found != now.end() && found->second == file.digest;
            // The first-use file is installed only together with other files.
            const bool kept = file.path == "eqlsUIConfig.ini" && found != now.end() &&
                              found->second == pristine().at(file.path);
            if (!matches && !kept) {
                return ::testing::AssertionFailure() << file.path << " is not the server's version";
            }
        }
        return ::testing::AssertionSuccess();
    }

    [[nodiscard]] long staged_file_count() const {
        if (!fs::exists(staging())) {
            return 0;
        }
        long count = 0;
        for (const auto& entry : fs::recursive_directory_iterator(staging())) {
            count += entry.is_regular_file() ? 1 : 0;
        }
        return count;
    }

    void restore_game_dir(const fs::path& copy) const {
        fs::remove_all(game_dir());
        fs::copy(copy, game_dir(), fs::copy_options::recursive);
    }
};

TEST_F(RunStressTest, runs_cancelled_at_random_moments_leave_only_untouched_or_verified_files) {
    // Slow enough that the downloads take a few hundred milliseconds, so the
    // random moments fall before, during and after them.
    start_server({"127.0.0.1", 0, 256});
    rebuild_patcher();
    const fs::path pristine_copy = sandbox() / "pristine-client";
    fs::copy(game_dir(), pristine_copy, fs::copy_options::recursive);

    const auto seed = std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delay_ms(0, 1500);

    const auto deadline = Clock::now() + TIME_BUDGET;
    int runs = 0;
    for (; runs < MAX_RUNS && Clock::now() < deadline; ++runs) {
        SCOPED_TRACE("run " + std::to_string(runs));
        restore_game_dir(pristine_copy);
        const auto delay = std::chrono::milliseconds(delay_ms(random));

        RecordingSink record;
        {
            UiThread ui;
            UiThreadSink sink(record, ui);
            std::thread worker([&] { patcher().run_patching_process(sink, 100); });
            std::this_thread::sleep_for(delay);
            ui.post([&] { patcher().cancel_action(sink); });
            worker.join();
            ui.drain();
            ui.drain();
            ASSERT_FALSE(ui.stalled()) << "the window's thread was blocked";
        }
        ASSERT_TRUE(record.errors().empty()) << ::testing::PrintToString(record.errors());
        const auto messages = record.messages();
        ASSERT_EQ(std::count(messages.begin(), messages.end(), "Patch process canceled."), 1);
        ASSERT_TRUE(only_untouched_or_verified_files()) << "cancelled after " << delay.count() << " ms";
        // A Cancel that comes before the first download finds no staging folder
        // to clear; the downloads then create it and end at once, leaving it
        // empty. Nothing staged may be left behind.
        ASSERT_EQ(staged_file_count(), 0) << "cancelled after " << delay.count() << " ms";

        RecordingSink next;
        patcher().run_patching_process(next, 100);
        ASSERT_FALSE(next.messages().empty());
        ASSERT_EQ(next.messages().back(), "Completed") << "after a cancel at " << delay.count() << " ms";
        ASSERT_TRUE(next.errors().empty()) << ::testing::PrintToString(next.errors());
        ASSERT_TRUE(up_to_date()) << "after a cancel at " << delay.count() << " ms";
        ASSERT_FALSE(fs::exists(staging()));
    }
    RecordProperty("runs", runs);
}

}  // namespace
}  // namespace dorazo::test
