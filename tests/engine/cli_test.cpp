// The pieces of dorazo-patch and dorazo-publish below their command lines:
// the progress line, the terminal output, the client-folder walk shared with
// make-hash-table, and the paths a published list refuses. The executables
// themselves are tested by tests/commands against the demo server.
#include <algorithm>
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

// A progress line with downloads under way: the state, the downloads'
// received and total bytes, the seconds since the downloads began, the line.
struct InFlightCase {
    ProgressState state;
    std::vector<cli::InFlightDownload> in_flight;
    double seconds;
    std::string expected;
};

void expect_lines(const std::vector<InFlightCase>& cases) {
    for (const auto& [state, in_flight, seconds, expected] : cases) {
        ProgressState shown = state;
        shown.in_flight = in_flight;
        EXPECT_EQ(cli::format_progress_line(shown, duration<double>(seconds)), expected) << expected;
    }
}

TEST(ProgressLine, counts_the_received_bytes_of_downloads_in_flight) {
    constexpr long long MB = 1048576;
    expect_lines({
        // Seven small files done, the last one (50 MB) a fifth received at 4 MB/s:
        // the megabytes move with it and the time left is its remaining bytes.
        {state_of(87.5, 7, 8, 42), {{10 * MB, 50 * MB}}, 2.5, " 87% | 7/8 files | 10.0 MB | 4.0 MB/s | 0:10 left"},
        // Files not started yet weigh what the files known so far weigh on average.
        {state_of(33.3, 2, 6, 2 * MB), {{MB, 4 * MB}}, 3.0, " 33% | 2/6 files | 3.0 MB | 1.0 MB/s | 0:09 left"},
        // Before the first download ends: the run's figure, never the downloads' own 0.
        {state_of(21.0, 0, 4, 0), {{MB, 4 * MB}}, 2.0, " 21% | 0/4 files | 1.0 MB | 0.5 MB/s | 0:30 left"},
    });
}

TEST(ProgressLine, follows_the_bytes_of_a_download_whose_byte_total_is_known_from_its_start) {
    constexpr long long MB = 1048576;
    expect_lines({
        // A release statement gave every size: the megabytes of the total and
        // the time left follow the bytes; the percentage is the run's own.
        {state_of(5.0, 0, 8, 0, 12 * MB), {}, 0.5, "  5% | 0/8 files | 0.0 of 12.0 MB"},
        {state_of(28.0, 2, 8, 3 * MB, 12 * MB), {}, 3.0, " 28% | 2/8 files | 3.0 of 12.0 MB | 1.0 MB/s | 0:09 left"},
        // Bytes received of the downloads under way count too.
        {state_of(28.0, 2, 8, 3 * MB, 12 * MB),
         {{MB, 4 * MB}},
         3.0,
         " 28% | 2/8 files | 4.0 of 12.0 MB | 1.3 MB/s | 0:06 left"},
        // One large file of the eight: a quarter of the files, nearly all of the bytes.
        {state_of(87.0, 6, 8, 11 * MB, 12 * MB), {}, 11.0, " 87% | 6/8 files | 11.0 of 12.0 MB | 1.0 MB/s | 0:01 left"},
    });
}

TEST(ProgressLine, is_shortened_to_the_terminal_width_by_whole_parts_first) {
    const std::string line = " 40% | 4/10 files | 4.0 MB | 0.5 MB/s | 0:12 left";
    const std::pair<std::size_t, std::string> cases[] = {
        {200, line},
        {line.size() + 1, line},
        {line.size(), " 40% | 4/10 files | 4.0 MB | 0.5 MB/s"},
        {30, " 40% | 4/10 files | 4.0 MB"},
        {18, " 40% | 4/10 files"},
        {6, " 40%"},
        {3, " 4"},
        {1, ""},
        {0, ""},
    };
    for (const auto& [columns, expected] : cases) {
        EXPECT_EQ(cli::fit_to_width(line, columns), expected) << columns;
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

// Standard output and standard error open on one file, each with its own
// buffer: the file shows them in the order they reach it, as a terminal does.
class TerminalOutputOnTerminal : public SandboxedTest {};

TEST_F(TerminalOutputOnTerminal, ends_the_progress_line_before_anything_reaches_standard_error) {
    const fs::path screen = sandbox() / "screen";
    write_file(screen, "");
    std::FILE* out = std::fopen(from_fs_path(screen).c_str(), "ab");
    std::FILE* err = std::fopen(from_fs_path(screen).c_str(), "ab");
    ASSERT_TRUE(out && err);
    {
        cli::TerminalOutput output(out, err, {.is_terminal = true, .quiet = false});
        output.message("Downloading files to staging area...");
        output.progress(100.0);
        output.counts(3, 3, 1048576);
        output.message("Replacing game files...");
        output.note("ERROR - Failed to configure eqhost.txt: denied");
        output.error("Failed to download some files: ['a.dll']");
        output.finish();
    }
    std::fclose(out);
    std::fclose(err);
    const std::string text = read_file(screen);
    for (const std::string line : {"ERROR - Failed to configure eqhost.txt", "Error: Failed to download"}) {
        const std::size_t at = text.find(line);
        ASSERT_NE(at, std::string::npos) << text;
        ASSERT_GT(at, 0u);
        // Starts at the left edge of a blank line: never glued to "100% | 1.0 MB".
        EXPECT_TRUE(text[at - 1] == '\r' || text[at - 1] == '\n') << text;
    }
}

TEST_F(TerminalOutputOnTerminal, never_draws_a_line_wider_than_the_terminal) {
    const fs::path screen = sandbox() / "screen";
    write_file(screen, "");
    std::FILE* out = std::fopen(from_fs_path(screen).c_str(), "ab");
    std::FILE* err = std::tmpfile();
    ASSERT_TRUE(out && err);
    {
        cli::TerminalOutput output(out, err, {.is_terminal = true, .quiet = false});
        output.set_columns_probe([] { return std::size_t{16}; });
        output.message("Downloading files to staging area...");
        output.progress(40.0);
        output.counts(4, 10, 4 * 1048576);
        output.note("ERROR - something to redraw after");  // the line is drawn again below it
        output.finish();
    }
    std::fclose(out);
    std::fclose(err);
    const std::string text = read_file(screen);
    // Every redraw: "\r" and at most 15 characters before the next "\r" or line end.
    std::size_t drawn = 0;
    for (std::size_t start = text.find('\r'); start != std::string::npos; start = text.find('\r', start + 1)) {
        const std::size_t end = text.find_first_of("\r\n", start + 1);
        const std::string piece = text.substr(start + 1, (end == std::string::npos ? text.size() : end) - start - 1);
        if (piece.find_first_not_of(' ') == std::string::npos) {
            continue;  // a cleared line
        }
        ++drawn;
        EXPECT_LE(piece.size(), 15u) << "'" << piece << "'";
    }
    EXPECT_GT(drawn, 0u) << text;
}

// The percentages of every progress line drawn in `text`, in order.
std::vector<int> drawn_percentages(const std::string& text) {
    std::vector<int> shown;
    for (std::size_t start = text.find('\r'); start != std::string::npos; start = text.find('\r', start + 1)) {
        const std::size_t sign = text.find('%', start);
        const std::size_t end = text.find_first_of("\r\n", start + 1);
        if (sign != std::string::npos && (end == std::string::npos || sign < end)) {
            shown.push_back(std::stoi(text.substr(start + 1, sign - start - 1)));
        }
    }
    return shown;
}

TEST_F(TerminalOutputOnTerminal, shows_the_runs_figure_through_the_downloads_never_going_back) {
    const fs::path screen = sandbox() / "screen";
    write_file(screen, "");
    std::FILE* out = std::fopen(from_fs_path(screen).c_str(), "ab");
    std::FILE* err = std::tmpfile();
    ASSERT_TRUE(out && err);
    {
        // What a run tells the command line as its downloads start and go on,
        // a warning redrawing the line after each step (with and without a
        // release statement's byte total).
        cli::TerminalOutput output(out, err, {.is_terminal = true, .quiet = false});
        output.message("Preparing Files");
        output.progress(2.0);
        output.message("Downloading files to staging area...");
        output.progress(20.0);
        output.note("WARNING - before the first download ends");
        output.counts(0, 4, 0, 8 * 1048576);
        output.note("WARNING - the downloads have started");
        output.progress(21.0);
        output.counts(1, 4, 1048576, 8 * 1048576);
        output.note("WARNING - one file of four");
        output.progress(90.0);
        output.counts(3, 4, 7 * 1048576);
        output.note("WARNING - three files of four");
        output.message("Replacing game files...");
        output.progress(97.0);
        output.note("WARNING - installed");
        output.finish();
    }
    std::fclose(out);
    std::fclose(err);
    const std::vector<int> shown = drawn_percentages(read_file(screen));
    ASSERT_FALSE(shown.empty());
    EXPECT_TRUE(std::is_sorted(shown.begin(), shown.end())) << ::testing::PrintToString(shown);
    EXPECT_EQ(shown.back(), 97);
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
        {"caf\xc3\xa9.txt", false},
        {"maps/contents/x.txt", false},
        {"console.txt", false},
        {"COM10.txt", false},
        {"lead/ ing.txt", false},  // Windows keeps a blank at the start of a name inside the path
        {"", true},
        {" leading.txt", true},
        {"trailing.txt ", true},
        {"../outside.dll", true},
        {"maps/../../outside.dll", true},
        {"/etc/passwd", true},
        {"C:/Windows/x.dll", true},
        {".", true},
        {"maps/..", true},
        // Names a Windows player's file system cannot hold.
        {"say \"hi\".txt", true},
        {"CON.txt", true},
        {"maps/aux", true},
        {"Com1.dat", true},
        {"lpt9", true},
        {"nul.tar.gz", true},
        {"maps/con.txt.bak/x.txt", true},
        {"prn", true},
        {"dot.", true},
        {"folder./x.txt", true},
        {"folder /x.txt", true},
        {"a<b.txt", true},
        {"a>b.txt", true},
        {"a|b.txt", true},
        {"a*b.txt", true},
        {"a?b.txt", true},
        {"a:b.txt", true},
        // Not UTF-8 (Latin-1 "café"): no Windows name.
        {"caf\xe9.txt", true},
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
        {{"maps", "MAPS/zone.txt"}, false, "differ only by case: maps and MAPS/", posix},  // a file and a folder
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
            write_file(root / to_fs_path(name), "x");  // folders made on the way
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
    EXPECT_NO_THROW(static_cast<void>(cli::walk_client_folder(sandbox() / "case3", cli::WalkRules{})));
}

}  // namespace
}  // namespace dorazo::test
