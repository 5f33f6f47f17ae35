#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/platform.h"
#include "client/log_split.h"
#include "tests/support/test_support.h"

namespace dorazo {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::read_file;
using test::write_file;

constexpr std::uint64_t MIB = 1024 * 1024;

// A piece's bytes on this platform: pieces are written in text mode (CR LF on Windows).
std::string on_disk(std::string_view text) { return text_to_disk(host_platform(), text); }

}  // namespace

// Readable failure output for pieces.
void PrintTo(const LogPiece& piece, std::ostream* out) {
    *out << ::testing::PrintToString(piece.bytes) << " (" << piece.counted_size << " counted)";
}

namespace {

// The splitting rule written the plain way, over the whole text in memory:
// the reference the streaming splitter must agree with.
std::vector<LogPiece> reference_split(Platform platform, const std::string& raw, std::uint64_t max_size) {
    const std::string text = text_from_disk(raw);
    std::vector<LogPiece> pieces;
    std::string current;
    std::uint64_t counted = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t newline = text.find('\n', start);
        const std::size_t end = newline == std::string::npos ? text.size() : newline + 1;
        const std::string line = text.substr(start, end - start);
        if (!current.empty() && counted + line.size() >= max_size) {
            pieces.push_back({text_to_disk(platform, current), counted});
            current.clear();
            counted = 0;
        }
        current += line;
        counted += line.size();
        start = end;
    }
    if (!current.empty()) {
        pieces.push_back({text_to_disk(platform, current), counted});
    }
    return pieces;
}

TEST(LogSplitText, AgreesWithThePlainRuleForEveryBlockSize) {
    const std::string long_line(300, 'x');
    const std::vector<std::string> logs = {
        "",
        "one line without end",
        "a\nbb\nccc\n",
        "a\r\nbb\r\nccc\r\n",
        "mac\rstyle\rlines\r",
        "mixed\r\n\n\r\rends\n\r",
        "ends in CR\r",
        "caf\xC3\xA9 \xE2\x82\xAC\n\xF0\x9F\x98\x80 four-byte\r\nlast",
        long_line + "\n" + long_line + "\r\n" + "short\n" + long_line,
        "\n\n\n",
        "\r\n\r\n",
    };
    const std::vector<std::uint64_t> limits = {0, 1, 2, 5, 10, 64, 1000};
    const std::vector<std::size_t> blocks = {2, 3, 5, 8, 13, 64, 4096};
    for (const Platform platform : {Platform::Posix, Platform::Windows}) {
        for (const std::string& log : logs) {
            for (const std::uint64_t limit : limits) {
                const auto expected = reference_split(platform, log, limit);
                for (const std::size_t block : blocks) {
                    EXPECT_EQ(split_log_text(platform, log, limit, block), expected)
                        << "log '" << log << "' limit " << limit << " block " << block
                        << (platform == Platform::Windows ? " windows" : " posix");
                }
            }
        }
    }
}

TEST(LogSplitText, ClosesAPieceBeforeTheLineThatWouldReachTheLimit) {
    // 40, 40 and 30 counted bytes against a limit of 100: 80 + 30.
    const std::string a(39, 'a'), b(39, 'b'), c(29, 'c');
    const auto pieces = split_log_text(Platform::Posix, a + "\n" + b + "\n" + c + "\n", 100);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], (LogPiece{a + "\n" + b + "\n", 80}));
    EXPECT_EQ(pieces[1], (LogPiece{c + "\n", 30}));
}

TEST(LogSplitText, ALineAtTheLimitStandsAlone) {
    const std::string big(99, 'x');  // 100 counted with its line end
    const auto pieces = split_log_text(Platform::Posix, big + "\nnext\n", 100);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], (LogPiece{big + "\n", 100}));
    EXPECT_EQ(pieces[1], (LogPiece{"next\n", 5}));
}

TEST(LogSplitText, WindowsPiecesCarryCrLfAndKeepAMissingLastLineEnd) {
    // Counted: 4, 4, 6 and 4 bytes against a limit of 9.
    const auto pieces = split_log_text(Platform::Windows, "one\ntwo\r\nthree\rfour", 9);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0], (LogPiece{"one\r\ntwo\r\n", 8}));
    EXPECT_EQ(pieces[1], (LogPiece{"three\r\n", 6}));
    EXPECT_EQ(pieces[2], (LogPiece{"four", 4}));
}

TEST(LogSplitText, RefusesTextThatIsNotUtf8WhereverItIs) {
    const std::string valid_long(5000, 'v');
    const std::vector<std::string> logs = {
        "bad \xFF byte\n",
        valid_long + "\n" + valid_long + "\xC3",       // a sequence cut off at the very end
        valid_long + "\xED\xA0\x80\n",                 // a surrogate
        "overlong \xC0\xAF\n",
        "cut \xE2\x82\nnext\n",                        // a line end inside a sequence
        valid_long + valid_long + "\x80" + "tail",     // inside a line longer than the block
    };
    for (const std::string& log : logs) {
        for (const std::size_t block : {std::size_t{3}, std::size_t{64}, std::size_t{1} << 20}) {
            EXPECT_THROW(static_cast<void>(split_log_text(Platform::Posix, log, 100, block)), std::runtime_error)
                << log.substr(0, 20) << " block " << block;
        }
    }
}

TEST(LogNames, RecognisesLogsAndCharacterNames) {
    const std::vector<std::pair<std::string, bool>> names = {
        {"eqlog_Name_dorazo.txt", true},     {"eqlog_Name_00001.txt", false}, {"eqlog_Name_other.txt", false},
        {"EQLOG_Name_dorazo.txt", false},    {"eqlog_Name_DORAZO.txt", false}, {"eqlog__dorazo.txt", true},
        {"eqlog_Name_dorazo.txt.bak", false},
    };
    for (const auto& [name, is_log] : names) {
        EXPECT_EQ(is_log_file_name(name), is_log) << name;
    }
    const std::vector<std::pair<std::string, std::string>> characters = {
        {"eqlog_Name_dorazo.txt", "Name"},
        {"eqlog_Two_Words_dorazo.txt", "Two_Words"},
        {"eqlog_dorazo.txt", "dorazo.txt"},
        {"eqlog_a_eqlog_b_dorazo.txt", "a_b"},
    };
    for (const auto& [name, character] : characters) {
        EXPECT_EQ(extract_unique_name(name), character) << name;
    }
    // The piece's name joins the log's folder with the platform's separator.
    const auto in_folder = [](std::string_view name) { return join_path(host_platform(), "/games/my_eq", name); };
    EXPECT_EQ(piece_path("/games/my_eq/eqlog_Name_dorazo.txt", 7), in_folder("eqlog_Name_00007.txt"));
    EXPECT_EQ(piece_path("/games/my_eq/eqlog_Name_dorazo.txt", 123456), in_folder("eqlog_Name_123456.txt"));
    EXPECT_EQ(piece_path("/games/my_eq/plain.txt", 1), in_folder("plain_00001.txt"));
}

class LogSplitFiles : public test::SandboxedTest {
protected:
    void SetUp() override {
        SandboxedTest::SetUp();
        game_ = sandbox() / "game";
        fs::create_directories(game_);
    }
    void TearDown() override {
        set_before_log_removal_hook_for_testing(nullptr);
        SandboxedTest::TearDown();
    }

    [[nodiscard]] std::string dir() const { return from_fs_path(game_); }
    [[nodiscard]] fs::path at(const std::string& name) const { return game_ / name; }

    // Every name in the game directory, sorted.
    [[nodiscard]] std::vector<std::string> names() const {
        std::vector<std::string> result;
        for (const auto& entry : fs::directory_iterator(game_)) {
            result.push_back(from_fs_path(entry.path().filename()));
        }
        std::sort(result.begin(), result.end());
        return result;
    }

    // A log of `lines` lines of 1023 bytes plus LF: 1 KiB counted each.
    static std::string kib_lines(std::size_t lines, char fill = 'x') {
        std::string text;
        for (std::size_t i = 0; i < lines; ++i) {
            text += std::string(1023, fill);
            text += '\n';
        }
        return text;
    }

    fs::path game_;
};

TEST_F(LogSplitFiles, SplitsOnlyLogsAboveTheLimit) {
    const std::string exact = kib_lines(1024);  // exactly 1 MB
    write_file(at("eqlog_Exact_dorazo.txt"), exact);
    write_file(at("eqlog_Over_dorazo.txt"), exact + "x");
    write_file(at("eqlog_Other_server.txt"), exact + exact);
    write_file(at("EQLOG_Upper_dorazo.txt"), exact + exact);
    write_file(at("sub") / "eqlog_Deep_dorazo.txt", exact + exact);

    LogCapture log;
    split_logs(dir(), 1);

    EXPECT_EQ(names(), (std::vector<std::string>{"EQLOG_Upper_dorazo.txt", "eqlog_Exact_dorazo.txt",
                                                 "eqlog_Other_server.txt", "eqlog_Over_00001.txt",
                                                 "eqlog_Over_00002.txt", "sub"}));
    // The 1024th line would bring the first piece to the limit: it starts the second.
    EXPECT_TRUE(read_file(at("eqlog_Over_00001.txt")) == on_disk(kib_lines(1023)));
    EXPECT_TRUE(read_file(at("eqlog_Over_00002.txt")) == on_disk(kib_lines(1) + "x"));
    EXPECT_TRUE(fs::exists(at("sub") / "eqlog_Deep_dorazo.txt"));

    const std::string over = from_fs_path(at("eqlog_Over_dorazo.txt"));
    EXPECT_TRUE(log.contains("INFO - Checking logs in: " + dir()));
    EXPECT_TRUE(log.contains("INFO - Max log file size for splitting: 1 MB"));
    EXPECT_TRUE(log.contains("INFO - Log file eqlog_Exact_dorazo.txt does not exceed max size of 1 MB. No split required."));
    EXPECT_TRUE(log.contains("DEBUG - Log file: " + over + ", Size: 1048577 bytes"));
    EXPECT_TRUE(log.contains("INFO - Splitting log file: eqlog_Over_dorazo.txt, Size: 1048577 bytes."));
    EXPECT_TRUE(log.contains("INFO - Starting to split log file: " + over + "."));
    EXPECT_TRUE(log.contains("INFO - Created split log file: " + from_fs_path(at("eqlog_Over_00001.txt")) +
                             ", Size: 1047552 bytes."));
    EXPECT_TRUE(log.contains("INFO - Created final split log file: " + from_fs_path(at("eqlog_Over_00002.txt")) + "."));
    EXPECT_TRUE(log.contains("INFO - Deleted original log file: " + over + " after splitting."));
}

TEST_F(LogSplitFiles, CrLfCountsOneByteSoALogJustOverOnDiskStaysWhole) {
    // 1 MiB + 50 bytes on disk, 100 bytes less counted: below the limit.
    std::string text;
    for (int i = 0; i < 100; ++i) {
        text += std::string(10484, 'y') + "\r\n";
    }
    text += std::string(MIB + 50 - text.size(), 'z');
    write_file(at("eqlog_Crlf_dorazo.txt"), text);

    split_logs(dir(), 1);

    EXPECT_EQ(names(), std::vector<std::string>{"eqlog_Crlf_00001.txt"});
    EXPECT_TRUE(read_file(at("eqlog_Crlf_00001.txt")) == text_to_disk(host_platform(), text_from_disk(text)));
}

TEST_F(LogSplitFiles, LimitZeroGivesEachLineItsOwnPiece) {
    write_file(at("eqlog_Zero_dorazo.txt"), "one\ntwo\nthree");
    split_logs(dir(), 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"eqlog_Zero_00001.txt", "eqlog_Zero_00002.txt",
                                                 "eqlog_Zero_00003.txt"}));
    EXPECT_EQ(read_file(at("eqlog_Zero_00003.txt")), "three");
}

TEST_F(LogSplitFiles, NumbersContinueAfterTheHighestPiecePresent) {
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"eqlog_Name_00001.txt", "eqlog_Name_00002.txt", "eqlog_Name_00003.txt"}, "eqlog_Name_00004.txt"},
        {{"eqlog_Name_00002.txt", "eqlog_Name_00007.txt.bak"}, "eqlog_Name_00008.txt"},
        {{"eqlog_Name_000009.txt", "eqlog_Other_00005.txt", "eqlog_Name_0003.txt"}, "eqlog_Name_00001.txt"},
    };
    for (const auto& [present, expected] : cases) {
        fs::remove_all(game_);
        fs::create_directories(game_);
        for (const std::string& name : present) {
            write_file(at(name), "earlier piece");
        }
        write_file(at("eqlog_Name_dorazo.txt"), "new line\n");
        split_log_file(from_fs_path(at("eqlog_Name_dorazo.txt")), 1000,
                       get_highest_split_number(dir(), "Name") + 1);
        EXPECT_EQ(read_file(at(expected)), on_disk("new line\n")) << expected;
        for (const std::string& name : present) {
            EXPECT_EQ(read_file(at(name)), "earlier piece") << name;
        }
        EXPECT_FALSE(fs::exists(at("eqlog_Name_dorazo.txt")));
    }
}

TEST_F(LogSplitFiles, NeverWritesOverAPieceTheNumberingCannotSee) {
    // eqlog_dorazo.txt has the character name "dorazo.txt", but its pieces are
    // eqlog_00001.txt...: the numbering does not see them.
    write_file(at("eqlog_00001.txt"), "an earlier piece");
    write_file(at("eqlog_dorazo.txt"), "line one\nline two\n");
    LogCapture log;
    split_logs(dir(), 0);
    EXPECT_EQ(read_file(at("eqlog_00001.txt")), "an earlier piece");
    EXPECT_EQ(read_file(at("eqlog_00002.txt")), on_disk("line one\n"));
    EXPECT_EQ(read_file(at("eqlog_00003.txt")), on_disk("line two\n"));
    EXPECT_FALSE(fs::exists(at("eqlog_dorazo.txt")));
    EXPECT_TRUE(log.contains("WARNING - " + from_fs_path(at("eqlog_00001.txt")) +
                             " already exists; the piece takes the next number."));
}

TEST_F(LogSplitFiles, ALogThatIsNotUtf8IsKeptAndYieldsNoPiece) {
    const std::string bytes = kib_lines(3) + "caf\xE9\n" + kib_lines(3);
    write_file(at("eqlog_Latin_dorazo.txt"), bytes);
    LogCapture log;
    split_logs(dir(), 0);
    EXPECT_EQ(names(), std::vector<std::string>{"eqlog_Latin_dorazo.txt"});  // no piece, no temporary file
    EXPECT_EQ(read_file(at("eqlog_Latin_dorazo.txt")), bytes);
    EXPECT_TRUE(log.contains("ERROR - Failed to split log file " + from_fs_path(at("eqlog_Latin_dorazo.txt")) +
                             ": the log is not valid UTF-8 (byte 3075)"));
}

TEST_F(LogSplitFiles, LinesWrittenDuringTheSplitStayInTheLog) {
    write_file(at("eqlog_Busy_dorazo.txt"), "old one\nold two\n");
    set_before_log_removal_hook_for_testing([](const std::string& path) {
        std::ofstream(to_fs_path(path), std::ios::binary | std::ios::app) << "new while splitting\n";
    });
    LogCapture log;
    split_logs(dir(), 0);
    EXPECT_EQ(read_file(at("eqlog_Busy_00001.txt")), on_disk("old one\n"));
    EXPECT_EQ(read_file(at("eqlog_Busy_00002.txt")), on_disk("old two\n"));
    EXPECT_EQ(read_file(at("eqlog_Busy_dorazo.txt")), "new while splitting\n");
    EXPECT_EQ(names().size(), 3u);
    EXPECT_TRUE(log.contains("INFO - Log file " + from_fs_path(at("eqlog_Busy_dorazo.txt")) +
                             " grew while it was split; it now holds only the 20 bytes written since."));
}

TEST_F(LogSplitFiles, ADirectoryThatCannotBeListedPropagates) {
    EXPECT_THROW(split_logs(from_fs_path(sandbox() / "no-such-dir"), 1), fs::filesystem_error);
}

}  // namespace
}  // namespace dorazo
