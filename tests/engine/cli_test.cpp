// The pieces of dorazo-patch and dorazo-publish below their command lines:
// the progress line, the terminal output, the client-folder walk shared with
// make-hash-table, and the paths a published list refuses. The executables
// themselves are tested by tests/commands against the demo server.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/platform.h"
#include "cli/client_walk.h"
#include "cli/publish.h"
#include "cli/terminal_output.h"
#include "tests/support/test_support.h"

namespace dorazo::test {
namespace {

using cli::ProgressState;
using std::chrono::duration;

ProgressState state_of(double percent, std::optional<std::size_t> files_done = std::nullopt,
                       std::optional<std::size_t> files_total = std::nullopt,
                       std::optional<long long> bytes_done = std::nullopt,
                       std::optional<long long> bytes_total = std::nullopt) {
    ProgressState state;
    state.percent = percent;
    state.files_done = files_done;
    state.files_total = files_total;
    state.bytes_done = bytes_done;
    state.bytes_total = bytes_total;
    return state;
}

TEST(ProgressLine, shows_what_is_known_and_estimates_the_rest_after_a_second) {
    const struct {
        ProgressState state;
        double seconds;
        std::string expected;
    } cases[] = {
        {state_of(42.9), 5.0, " 42%"},
        {state_of(100.0), 0.0, "100%"},
        {state_of(250.0), 0.0, "100%"},
        {state_of(-3.0), 0.0, "  0%"},
        // Downloads: the server's list gives no sizes, so the files tell the time left.
        {state_of(40.0, 4, 10, 4 * 1048576), 8.0, " 40% | 4/10 files | 4.0 MB | 0.5 MB/s | 0:12 left"},
        {state_of(40.0, 4, 10, 4 * 1048576), 0.5, " 40% | 4/10 files | 4.0 MB"},
        {state_of(0.0, 0, 10, 0), 3.0, "  0% | 0/10 files | 0.0 MB | 0.0 MB/s"},
        // Before the first file ends: the bytes received so far.
        {state_of(100.0, std::nullopt, std::nullopt, 3 * 1048576), 2.0, "100% | 3.0 MB | 1.5 MB/s"},
        // Hashing a client: byte totals known, so the bytes tell the time left.
        {state_of(25.0, 1, 2, 1048576, 4 * 1048576), 2.0, " 25% | 1/2 files | 1.0 of 4.0 MB | 0.5 MB/s | 0:06 left"},
        {state_of(50.0, 1, 2), 4000.0, " 50% | 1/2 files | 1:06:40 left"},
    };
    for (const auto& [state, seconds, expected] : cases) {
        EXPECT_EQ(cli::format_progress_line(state, duration<double>(seconds)), expected) << expected;
    }
}

std::string contents(std::FILE* file) {
    std::rewind(file);
    std::string text;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, file) != nullptr) {
        text += buffer;
    }
    return text;
}

TEST(TerminalOutput, without_a_terminal_prints_message_lines_only_and_errors_apart) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_TRUE(out && err);
    {
        cli::TerminalOutput output(out, err, {.is_terminal = false, .quiet = false});
        output.message("Preparing Files");
        output.progress(50.0);
        output.counts(1, 2);
        output.error("Failed to download the file list.");
        output.message("Cancelled");
        output.finish();
    }
    EXPECT_EQ(contents(out), "Preparing Files\nCancelled\n");
    EXPECT_EQ(contents(err), "Error: Failed to download the file list.\n");
    std::fclose(out);
    std::fclose(err);
}

TEST(TerminalOutput, quiet_keeps_the_errors_only) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_TRUE(out && err);
    {
        cli::TerminalOutput output(out, err, {.is_terminal = true, .quiet = true});
        output.message("Completed");
        output.error("Failed to launch eqgame.exe.");
    }
    EXPECT_EQ(contents(out), "");
    EXPECT_EQ(contents(err), "Error: Failed to launch eqgame.exe.\n");
    std::fclose(out);
    std::fclose(err);
}

TEST(TerminalOutput, on_a_terminal_a_message_clears_the_progress_line_before_it) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_TRUE(out && err);
    {
        cli::TerminalOutput output(out, err, {.is_terminal = true, .quiet = false});
        output.progress(12.0);
        output.message("Downloading files to staging area...");
        output.message("Completed");
    }
    const std::string text = contents(out);
    // Each message starts on a cleared line; the progress line ends blanked out.
    EXPECT_NE(text.find("Downloading files to staging area...\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\r 12%"), std::string::npos) << text;
    EXPECT_EQ(text.find("\r 12%Completed"), std::string::npos) << text;
    EXPECT_EQ(text.back(), '\r');
    std::fclose(out);
    std::fclose(err);
}

TEST(PublishedPaths, refuses_what_the_patcher_refuses_or_reads_back_differently) {
    const std::string game_dir = host_platform() == Platform::Windows ? "C:\\Games\\EverQuest" : "/games/everquest";
    const struct {
        std::string path;
        bool refused;
    } cases[] = {
        {"eqgame.exe", false},
        {"maps/abysmal.txt", false},
        {"eqlsUIConfig.ini", false},  // fetched on first use: listed on purpose
        {"Resources/SlideShow/Escape to Norrath.mp3", false},
        {"odd,name.txt", false},
        {"say \"hi\".txt", false},
        {"", true},
        {" leading.txt", true},
        {"trailing.txt ", true},
        {"../outside.dll", true},
        {"maps/../../outside.dll", true},
        {"/etc/passwd", true},
        {"C:/Windows/x.dll", true},
        {".", true},
        {"maps/..", true},
    };
    for (const auto& [path, refused] : cases) {
        EXPECT_EQ(cli::refusal_of(path, game_dir).has_value(), refused) << "'" << path << "'";
    }
}

class ClientWalk : public SandboxedTest {};

TEST_F(ClientWalk, lists_files_before_folders_by_uppercase_name_and_hashes_each) {
    const fs::path root = sandbox() / "client";
    write_file(root / "b.txt", "b");
    write_file(root / "A.txt", "a");
    write_file(root / "arelisvillage.mp3", "1");
    write_file(root / "arelis_assets.txt", "2");
    write_file(root / "maps" / "z.txt", "z");
    write_file(root / "ActorEffects" / "deep" / "x.dds", "x");
    write_file(root / "ActorEffects" / "y.dds", "y");
    write_file(root / "eqhost.txt", "host");

    cli::WalkRules table_rules;
    table_rules.left_out_at_top = {"EQHOST.TXT"};
    const auto files = cli::walk_client_folder(root, table_rules);
    std::vector<std::string> listed;
    std::vector<fs::path> paths;
    for (const auto& file : files) {
        listed.push_back(file.joined("/"));
        paths.push_back(file.path);
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"A.txt", "arelisvillage.mp3", "arelis_assets.txt", "b.txt",
                                                "ActorEffects/y.dds", "ActorEffects/deep/x.dds", "maps/z.txt"}));
    EXPECT_EQ(files[5].joined("\\\\"), "ActorEffects\\\\deep\\\\x.dds");

    std::size_t reported = 0;
    const auto digests = cli::hash_files(paths, [&](std::uintmax_t) { ++reported; });
    EXPECT_EQ(reported, paths.size());
    EXPECT_EQ(digests[0], md5_upper("a"));
    EXPECT_EQ(digests[5], md5_upper("x"));
}

TEST_F(ClientWalk, refuses_names_no_list_can_hold) {
    // Windows file systems hold neither two names that differ only by case
    // nor a tab in a name: those rows need a POSIX file system to arise.
    const bool posix = host_platform() != Platform::Windows;
    const struct {
        std::vector<std::string> names;
        bool ascii_only;
        std::string reason;
        bool possible;
    } cases[] = {
        {{"Same.txt", "SAME.txt"}, false, "differ only by case", posix},
        {{"line\ttab.txt"}, false, "control character", posix},
        {{"caf\xc3\xa9.txt"}, true, "not printable ASCII", true},
    };
    int number = 0;
    for (const auto& [names, ascii_only, reason, possible] : cases) {
        const fs::path root = sandbox() / ("case" + std::to_string(number++));
        if (!possible) {
            continue;
        }
        fs::create_directories(root);
        for (const auto& name : names) {
            write_file(root / to_fs_path(name), "x");
        }
        cli::WalkRules rules;
        rules.ascii_only = ascii_only;
        try {
            static_cast<void>(cli::walk_client_folder(root, rules));
            ADD_FAILURE() << "not refused: " << names.front();
        } catch (const cli::WalkError& error) {
            EXPECT_NE(std::string(error.what()).find(reason), std::string::npos) << error.what();
        }
    }
    // Without the ASCII rule a UTF-8 name is fine.
    EXPECT_NO_THROW(static_cast<void>(cli::walk_client_folder(sandbox() / "case2", cli::WalkRules{})));
}

}  // namespace
}  // namespace dorazo::test
