/*
 * Tests for splitting oversized log files into numbered pieces, and for the UTF-8 check the
 * splitter relies on. The pure functions (split_log_text, the name helpers, split_limit_bytes and
 * Utf8Validator) are checked against plain in-memory reference versions written here. The text is
 * fed in many block sizes, so the streaming code is cut at every position. The LogSplitFiles
 * fixture then runs split_logs and split_log_file on a sandboxed game folder and checks the
 * resulting file names, file contents and log records. Later tests disturb a split in progress, by
 * appending, changing the modification time, holding the log against deletion or capping file
 * size, and expect the log left whole with no pieces or temporaries, then split on the next run.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#elif defined(__linux__)
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include "app/platform.h"
#include "client/log_split.h"
#include "client/utf8.h"
#include "tests/support/test_support.h"

namespace dorazo {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::read_file;
using test::write_file;

// One megabyte as the splitter counts it: the LogSplitLimit cases show split_limit_bytes turning 1
// MB into exactly this many bytes.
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
    // Lines are found in the text after text_from_disk, so the sizes counted below are of that
    // text, not of the raw bytes. The Windows test expects a lone CR and a CR LF each to end a
    // line and to count as one byte.
    const std::string text = text_from_disk(raw);
    std::vector<LogPiece> pieces;
    std::string current;
    std::uint64_t counted = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t newline = text.find('\n', start);
        // Each line keeps its line end; a last line without one runs to the end of the text.
        const std::size_t end = newline == std::string::npos ? text.size() : newline + 1;
        const std::string line = text.substr(start, end - start);
        // A piece is closed before a line that would bring it to or past the limit, but never
        // while it is empty, so a line longer than the limit still forms a piece alone. With lines
        // of 3 and 7 bytes and a limit of 10, 3 + 7 = 10 reaches the limit and the 7-byte line
        // starts a new piece. With a limit of 0 or 1, every line gets its own piece.
        if (!current.empty() && counted + line.size() >= max_size) {
            // The bytes get the platform's line ends while counted keeps the text size: on Windows
            // the piece "one\r\ntwo\r\n" is ten bytes but counts 8.
            pieces.push_back({text_to_disk(platform, current), counted});
            current.clear();
            counted = 0;
        }
        current += line;
        counted += line.size();
        start = end;
    }
    // Empty text gives no pieces at all; otherwise the rest forms the last piece, which may lack a
    // final line end.
    if (!current.empty()) {
        pieces.push_back({text_to_disk(platform, current), counted});
    }
    return pieces;
}

// Lines whose two-, three- and four-byte characters fall at every offset of a
// block, a word and a sixteen-byte stretch.
std::string characters_at_every_offset() {
    std::string text;
    // Forty lines with 0 to 39 leading ASCII bytes move the two-byte sequence across every
    // position. The gaps of ascii % 7 and ascii % 5 bytes shift the three- and four-byte sequences
    // independently, and every third line ends in CR LF, so both kinds of line end meet the
    // sequences.
    for (std::size_t ascii = 0; ascii < 40; ++ascii) {
        text += std::string(ascii, 'a') + "\xC3\xA9" + std::string(ascii % 7, 'b') + "\xE2\x82\xAC" +
                std::string(ascii % 5, 'c') + "\xF0\x9F\x98\x80" + (ascii % 3 == 0 ? "\r\n" : "\n");
    }
    return text;
}

TEST(LogSplitText, agrees_with_the_plain_rule_for_every_block_size) {
    // Three hundred bytes exceed every limit below but 1000, and most block sizes, so this line
    // must be carried across many blocks.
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
        characters_at_every_offset(),
    };
    // Limits 0 and 1 both give each line its own piece, since every line counts at least one byte;
    // 1000 keeps the shorter logs whole.
    const std::vector<std::uint64_t> limits = {0, 1, 2, 5, 10, 64, 1000};
    // These are passed as split_log_text's fourth argument. The small, odd sizes cut CR LF pairs
    // and multi-byte sequences at every position, and 4096 holds each of these logs in one block.
    const std::vector<std::size_t> blocks = {2, 3, 5, 8, 13, 64, 4096};
    for (const Platform platform : {Platform::Posix, Platform::Windows}) {
        for (const std::string& log : logs) {
            for (const std::uint64_t limit : limits) {
                // The expected pieces depend only on platform, log and limit, never on the block
                // size, so each reference result is computed once for all blocks.
                const auto expected = reference_split(platform, log, limit);
                for (const std::size_t block : blocks) {
                    // Pieces compare equal only if both their bytes and their counted size match;
                    // on failure the PrintTo above shows both.
                    EXPECT_EQ(split_log_text(platform, log, limit, block), expected)
                        << "log '" << log << "' limit " << limit << " block " << block
                        << (platform == Platform::Windows ? " windows" : " posix");
                }
            }
        }
    }
}

TEST(LogSplitText, closes_a_piece_before_the_line_that_would_reach_the_limit) {
    // 40, 40 and 30 counted bytes against a limit of 100: 80 + 30.
    const std::string a(39, 'a'), b(39, 'b'), c(29, 'c');
    // split_log_text takes its limit in bytes, while split_logs takes megabytes.
    const auto pieces = split_log_text(Platform::Posix, a + "\n" + b + "\n" + c + "\n", 100);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], (LogPiece{a + "\n" + b + "\n", 80}));
    EXPECT_EQ(pieces[1], (LogPiece{c + "\n", 30}));
}

TEST(LogSplitText, a_line_at_the_limit_stands_alone) {
    const std::string big(99, 'x');  // 100 counted with its line end
    // The first line alone reaches 100 and still forms a piece, because an empty piece is never
    // closed. "next" then starts a new one, because 100 + 5 >= 100.
    const auto pieces = split_log_text(Platform::Posix, big + "\nnext\n", 100);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0], (LogPiece{big + "\n", 100}));
    EXPECT_EQ(pieces[1], (LogPiece{"next\n", 5}));
}

TEST(LogSplitText, windows_pieces_carry_cr_lf_and_keep_a_missing_last_line_end) {
    // Counted: 4, 4, 6 and 4 bytes against a limit of 9.
    const auto pieces = split_log_text(Platform::Windows, "one\ntwo\r\nthree\rfour", 9);
    ASSERT_EQ(pieces.size(), 3u);
    // CR LF and the lone CR are each one counted byte. So 4 + 4 = 8 fits, 8 + 6 = 14 reaches 9 and
    // closes the piece, and 6 + 4 = 10 closes again. The final "four" keeps its missing line end
    // rather than gaining CR LF.
    EXPECT_EQ(pieces[0], (LogPiece{"one\r\ntwo\r\n", 8}));
    EXPECT_EQ(pieces[1], (LogPiece{"three\r\n", 6}));
    EXPECT_EQ(pieces[2], (LogPiece{"four", 4}));
}

TEST(LogSplitText, refuses_text_that_is_not_utf8_wherever_it_is) {
    // Five thousand valid bytes put most faults beyond the first block for the smaller block
    // sizes, so the error must surface after earlier text has already been read and split.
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
        // Block 3 cuts every multi-byte sequence; 1 << 20 holds each log in one block.
        for (const std::size_t block : {std::size_t{3}, std::size_t{64}, std::size_t{1} << 20}) {
            // The cast discards the pieces, which this test never looks at; only the exception
            // matters.
            EXPECT_THROW(static_cast<void>(split_log_text(Platform::Posix, log, 100, block)), std::runtime_error)
                << log.substr(0, 20) << " block " << block;
        }
    }
}

// The UTF-8 rule written the plain way, one character at a time: the offset
// of the first sequence that is not UTF-8 (or is cut off at the end), or
// none for valid text.
std::optional<std::size_t> first_invalid_sequence(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 1;
        unsigned char low = 0x80, high = 0xBF;  // the second byte's bounds
        // ASCII bytes stand alone.
        if (lead < 0x80) {
            ++i;
            continue;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // After 0xE0 the second byte must be at least 0xA0, which excludes overlong three-byte
            // forms. After 0xED it must be at most 0x9F, which excludes the surrogate range.
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            // After 0xF0, at least 0x90 excludes overlong four-byte forms. After 0xF4, at most
            // 0x8F keeps the code point at or below U+10FFFF.
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            // A lone continuation byte (0x80 to 0xBF) and the leads 0xC0, 0xC1 and 0xF5 to 0xFF
            // are bad where they stand.
            return i;
        }
        for (std::size_t k = 1; k < length; ++k) {
            // A sequence cut off by the end of the text is reported at its lead byte.
            if (i + k >= text.size()) {
                return i;
            }
            const auto c = static_cast<unsigned char>(text[i + k]);
            // Only the second byte has the narrowed bounds; later bytes are plain continuation
            // bytes. The offset returned is always the lead's: for "cut " followed by a three-byte
            // lead, one continuation byte and LF, the LF fails at k = 2 and the result is 4.
            if (c < (k == 1 ? low : 0x80) || c > (k == 1 ? high : 0xBF)) {
                return i;
            }
        }
        i += length;
    }
    // No offset means the whole text is valid.
    return std::nullopt;
}

TEST(Utf8Check, finds_the_first_bad_sequence_at_every_offset_and_block_size) {
    // Each sequence after ASCII runs that end on both sides of the 8-, 16-
    // and 64-byte steps of the fast checks, and before ASCII, more of the
    // same sequence or a valid character; the text is fed in blocks that
    // cut it anywhere.
    const std::vector<std::string> sequences = {
        "\xC3\xA9",          "\xE2\x82\xAC",     "\xF0\x9F\x98\x80", "\xED\x9F\xBF",     "\xF4\x8F\xBF\xBF",
        "\xEF\xBF\xBF",     "\xFF",             "\x80",             "\xBF\x80",         "\xC0\xAF",
        "\xC1\xBF",         "\xE0\x80\xAF",     "\xE0\x9F\xBF",     "\xED\xA0\x80",     "\xF0\x8F\xBF\xBF",
        "\xF4\x90\x80\x80", "\xF5\x80\x80\x80", "\xF8\x88\x80\x80", "\xC3",             "\xE2\x82",
        "\xF0\x9F\x98",     "\xC3\xC3\xA9",     "\xE2\x82\xAC\x80",
    };
    // The tails put nothing, ASCII, a long ASCII run, or a valid two- or four-byte character after
    // the sequence. A valid character right after a bad one must neither hide nor move the
    // reported offset.
    const std::vector<std::string> tails = {"", "z", std::string(70, 'z'), "\xC3\xA9", "\xF0\x9F\x98\x80tail"};
    const std::vector<std::size_t> blocks = {1, 2, 3, 7, 16, 64, 100, std::size_t{1} << 20};
    for (const std::string& sequence : sequences) {
        // ASCII runs of 0 to 70 bytes place the sequence on both sides of the 8-, 16- and 64-byte
        // steps named above.
        for (std::size_t ascii = 0; ascii <= 70; ++ascii) {
            for (const std::string& tail : tails) {
                // Each sequence also appears twice in a row, so a sequence cut short meets the
                // lead of its own copy.
                for (const std::string& text : {std::string(ascii, 'a') + sequence + tail,
                                                std::string(ascii, 'a') + sequence + sequence + tail}) {
                    const std::optional<std::size_t> expected = first_invalid_sequence(text);
                    for (const std::size_t block : blocks) {
                        Utf8Validator validator;
                        // Small blocks split a multi-byte sequence across feed calls, so the
                        // validator must carry the partial sequence over to the next call.
                        for (std::size_t at = 0; at < text.size(); at += block) {
                            validator.feed(std::string_view(text).substr(at, block));
                        }
                        // finish() decides, which includes a sequence cut off at the very end.
                        // error_offset() is read only when finish() is false, and it must match
                        // the reference, counted from the start of all fed text.
                        const std::optional<std::size_t> found =
                            validator.finish() ? std::nullopt
                                               : std::optional<std::size_t>(validator.error_offset());
                        // ASSERT_EQ stops at the first mismatch instead of reporting the same
                        // fault for every following block and text.
                        ASSERT_EQ(found, expected) << ::testing::PrintToString(text) << " block " << block;
                    }
                    // is_valid_utf8 takes the whole text in one call and must agree on whether any
                    // fault exists.
                    EXPECT_EQ(is_valid_utf8(text), !expected.has_value()) << ::testing::PrintToString(text);
                }
            }
        }
    }
}

TEST(LogNames, only_server_logs_are_log_files) {
    // Only the lowercase "eqlog_" prefix together with exactly "_dorazo.txt" at the end makes a
    // log name. The part between may be empty, and a numbered piece name is not a log.
    const std::vector<std::pair<std::string, bool>> names = {
        {"eqlog_Name_dorazo.txt", true},     {"eqlog_Name_00001.txt", false}, {"eqlog_Name_other.txt", false},
        {"EQLOG_Name_dorazo.txt", false},    {"eqlog_Name_DORAZO.txt", false}, {"eqlog__dorazo.txt", true},
        {"eqlog_Name_dorazo.txt.bak", false},
    };
    for (const auto& [name, is_log] : names) {
        EXPECT_EQ(is_log_file_name(name), is_log) << name;
    }
}

TEST(LogNames, the_character_name_is_the_log_name_without_prefix_and_suffix) {
    // The rows show the prefix and suffix removed wherever they occur. Without the "_dorazo.txt"
    // suffix the rest stays, and an inner "eqlog_" is removed as well, leaving "a_b".
    const std::vector<std::pair<std::string, std::string>> characters = {
        {"eqlog_Name_dorazo.txt", "Name"},
        {"eqlog_Two_Words_dorazo.txt", "Two_Words"},
        {"eqlog_dorazo.txt", "dorazo.txt"},
        {"eqlog_a_eqlog_b_dorazo.txt", "a_b"},
    };
    for (const auto& [name, character] : characters) {
        EXPECT_EQ(extract_unique_name(name), character) << name;
    }
}

TEST(LogNames, the_split_knows_its_own_temporaries_and_nothing_else) {
    // The split's own temporaries, and names that only look like them.
    EXPECT_EQ(split_temporary_name("eqlog_Name_dorazo.txt", 123, 4), ".eqlog_Name_dorazo.txt.split-123-4.part");
    // Both numbers must be non-empty runs of digits, nothing may follow ".part", and the text
    // between the dot and the last ".split-" must itself be a log name. The third row is a log
    // name that contains ".split-1-2.part".
    const std::vector<std::pair<std::string, bool>> temporaries = {
        {".eqlog_Name_dorazo.txt.split-123-4.part", true},
        {".eqlog_Two_Words_dorazo.txt.split-1-0.part", true},
        {".eqlog_a.split-1-2.part_dorazo.txt.split-9-9.part", true},
        {"eqlog_Name_dorazo.txt.split-123-4.part", false},       // not hidden
        {".eqlog_Name_dorazo.txt.split-123-4.part.bak", false},  // something after it
        {".eqlog_Name_dorazo.txt.split-12a-4.part", false},
        {".eqlog_Name_dorazo.txt.split-123-.part", false},
        {".eqlog_Name_dorazo.txt.split--4.part", false},
        {".eqlog_Name_dorazo.txt.split-1234.part", false},
        {".eqlog_Name_dorazo.txt.123-4.part", false},
        {".notes.txt.split-1-2.part", false},                    // not of a log
        {".EQLOG_Name_dorazo.txt.split-1-2.part", false},
        {".eqlog_Name_00001.txt.split-1-2.part", false},
        {".split-1-2.part", false},
        {".part", false},
    };
    for (const auto& [name, ours] : temporaries) {
        EXPECT_EQ(is_split_temporary_name(name), ours) << name;
    }
}

TEST(LogNames, a_piece_lies_beside_its_log_with_a_five_digit_number) {
    // The piece's name joins the log's folder with the platform's separator.
    const auto in_folder = [](std::string_view name) { return join_path(host_platform(), "/games/my_eq", name); };
    // Numbers are padded to five digits and widen when they need more. The part before the number
    // is the log name without "_dorazo.txt", or a plain name without its ".txt".
    EXPECT_EQ(piece_path("/games/my_eq/eqlog_Name_dorazo.txt", 7), in_folder("eqlog_Name_00007.txt"));
    EXPECT_EQ(piece_path("/games/my_eq/eqlog_Name_dorazo.txt", 123456), in_folder("eqlog_Name_123456.txt"));
    EXPECT_EQ(piece_path("/games/my_eq/plain.txt", 1), in_folder("plain_00001.txt"));
}

TEST(LogSplitLimit, megabytes_become_bytes_and_saturate_instead_of_wrapping) {
    constexpr long long TWO_44 = 1LL << 44;  // 2^44 MB is 2^64 bytes: one more than 64 bits hold
    constexpr std::uint64_t ALL = std::numeric_limits<std::uint64_t>::max();
    // Negative megabytes count as zero. 2^44 - 1 MB is the largest value whose byte count still
    // fits, and every larger value gives the maximum instead of a wrapped small number.
    const std::vector<std::pair<long long, std::uint64_t>> cases = {
        {-5, 0},
        {0, 0},
        {1, MIB},
        {100, 104857600},
        {TWO_44 - 1, (static_cast<std::uint64_t>(TWO_44) - 1) * MIB},
        {TWO_44, ALL},
        {TWO_44 + 1, ALL},
        {std::numeric_limits<long long>::max(), ALL},
    };
    for (const auto& [megabytes, bytes] : cases) {
        EXPECT_EQ(split_limit_bytes(megabytes), bytes) << megabytes << " MB";
    }
}

// Each test gets a fresh "game" folder inside the sandbox of test::SandboxedTest; at() and dir()
// name things relative to it.
class LogSplitFiles : public test::SandboxedTest {
protected:
    void SetUp() override {
        SandboxedTest::SetUp();
        game_ = sandbox() / "game";
        fs::create_directories(game_);
    }
    // The folder as text, in the same form the splitter's log records print it.
    [[nodiscard]] std::string dir() const { return from_fs_path(game_); }
    [[nodiscard]] fs::path at(const std::string& name) const { return game_ / name; }

    // Every name in the game directory, sorted.
    [[nodiscard]] std::vector<std::string> names() const {
        std::vector<std::string> result;
        // directory_iterator does not recurse and gives no order. Sorting makes zero-padded piece
        // numbers fall in numeric order, and a subfolder shows up only as its own name.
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

    // Set in SetUp; tests that clear the folder recreate it at this same path.
    fs::path game_;
};

TEST_F(LogSplitFiles, splits_only_logs_above_the_limit) {
    const std::string exact = kib_lines(1024);  // exactly 1 MB
    write_file(at("eqlog_Exact_dorazo.txt"), exact);
    // One byte over the limit on disk makes this the only log to be split.
    write_file(at("eqlog_Over_dorazo.txt"), exact + "x");
    // These are over the limit but are not log names. The subfolder's log is never looked at,
    // because only the folder itself is scanned.
    write_file(at("eqlog_Other_server.txt"), exact + exact);
    write_file(at("EQLOG_Upper_dorazo.txt"), exact + exact);
    write_file(at("sub") / "eqlog_Deep_dorazo.txt", exact + exact);

    LogCapture log;
    // split_logs takes the limit in megabytes: 1 MB is 1048576 bytes.
    split_logs(game_, 1);

    EXPECT_EQ(names(), (std::vector<std::string>{"EQLOG_Upper_dorazo.txt", "eqlog_Exact_dorazo.txt",
                                                 "eqlog_Other_server.txt", "eqlog_Over_00001.txt",
                                                 "eqlog_Over_00002.txt", "sub"}));
    // The 1024th line would bring the first piece to the limit: it starts the second.
    EXPECT_TRUE(read_file(at("eqlog_Over_00001.txt")) == on_disk(kib_lines(1023)));
    // 1023 lines of 1024 counted bytes make 1047552. The 1024th line would reach 1048576, so it
    // and the unterminated "x" form the second piece of 1025 counted bytes.
    EXPECT_TRUE(read_file(at("eqlog_Over_00002.txt")) == on_disk(kib_lines(1) + "x"));
    EXPECT_TRUE(fs::exists(at("sub") / "eqlog_Deep_dorazo.txt"));

    const std::string over = from_fs_path(at("eqlog_Over_dorazo.txt"));
    EXPECT_TRUE(log.contains("INFO - Checking logs in: " + dir()));
    EXPECT_TRUE(log.contains("INFO - Max log file size for splitting: 1 MB"));
    EXPECT_TRUE(log.contains("INFO - Log file eqlog_Exact_dorazo.txt does not exceed max size of 1 MB. No split required."));
    // The size reported here is the log's size on disk: 1048576 + 1.
    EXPECT_TRUE(log.contains("DEBUG - Log file: " + over + ", Size: 1048577 bytes"));
    EXPECT_TRUE(log.contains("INFO - Splitting log file: eqlog_Over_dorazo.txt, Size: 1048577 bytes."));
    EXPECT_TRUE(log.contains("INFO - Starting to split log file: " + over + "."));
    // 1047552 is 1023 × 1024, the first piece's counted size.
    EXPECT_TRUE(log.contains("INFO - Created split log file: " + from_fs_path(at("eqlog_Over_00001.txt")) +
                             ", Size: 1047552 bytes."));
    EXPECT_TRUE(log.contains("INFO - Created final split log file: " + from_fs_path(at("eqlog_Over_00002.txt")) + "."));
    EXPECT_TRUE(log.contains("INFO - Deleted original log file: " + over + " after splitting."));
}

TEST_F(LogSplitFiles, cr_lf_counts_one_byte_so_a_log_just_over_on_disk_stays_whole) {
    // 1 MiB + 50 bytes on disk, 100 bytes less counted: below the limit.
    std::string text;
    for (int i = 0; i < 100; ++i) {
        // Each line is 10484 bytes plus CR LF: 10486 on disk, 10485 counted. A hundred of them
        // take 1048600 bytes on disk.
        text += std::string(10484, 'y') + "\r\n";
    }
    // Twenty-six more bytes without a line end bring the file to 1048626 on disk, over the 1048576
    // limit, while it counts only 1048526, below it.
    text += std::string(MIB + 50 - text.size(), 'z');
    write_file(at("eqlog_Crlf_dorazo.txt"), text);

    // The log is over the limit on disk, so it is split, but its counted size never reaches the
    // limit. The whole text goes to one piece and the log itself is removed.
    split_logs(game_, 1);

    EXPECT_EQ(names(), std::vector<std::string>{"eqlog_Crlf_00001.txt"});
    // The piece holds the log's text rewritten with the host's line ends.
    EXPECT_TRUE(read_file(at("eqlog_Crlf_00001.txt")) == text_to_disk(host_platform(), text_from_disk(text)));
}

TEST_F(LogSplitFiles, limit_zero_gives_each_line_its_own_piece) {
    write_file(at("eqlog_Zero_dorazo.txt"), "one\ntwo\nthree");
    // With a limit of 0 each line closes the piece before it: three lines give three pieces.
    split_logs(game_, 0);
    EXPECT_EQ(names(), (std::vector<std::string>{"eqlog_Zero_00001.txt", "eqlog_Zero_00002.txt",
                                                 "eqlog_Zero_00003.txt"}));
    // The last line has no line end, so no conversion applies, and the bytes match on every
    // platform.
    EXPECT_EQ(read_file(at("eqlog_Zero_00003.txt")), "three");
}

TEST_F(LogSplitFiles, many_more_pieces_than_are_synced_at_once_all_keep_their_lines) {
    // Finished pieces wait a few at a time for the disk; dozens of them must
    // all arrive whole and in order.
    std::string log;
    std::vector<std::string> expected;
    // Limit 0 makes forty one-line pieces, numbered 00001 to 00040 in line order.
    for (int line = 1; line <= 40; ++line) {
        log += fmt::format("line {}\n", line);
        expected.push_back(fmt::format("eqlog_Many_{:05}.txt", line));
    }
    write_file(at("eqlog_Many_dorazo.txt"), log);
    split_logs(game_, 0);
    ASSERT_EQ(names(), expected);
    for (int line = 1; line <= 40; ++line) {
        EXPECT_EQ(read_file(at(expected[static_cast<std::size_t>(line - 1)])), on_disk(fmt::format("line {}\n", line)));
    }
}

TEST_F(LogSplitFiles, numbers_continue_after_the_highest_piece_present) {
    // In the rows, a gap-free run continues after 3, and a ".bak" copy of piece 7 still moves the
    // next number to 8. Six- and four-digit numbers and another character's piece do not count, so
    // numbering starts at 1.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"eqlog_Name_00001.txt", "eqlog_Name_00002.txt", "eqlog_Name_00003.txt"}, "eqlog_Name_00004.txt"},
        {{"eqlog_Name_00002.txt", "eqlog_Name_00007.txt.bak"}, "eqlog_Name_00008.txt"},
        {{"eqlog_Name_000009.txt", "eqlog_Other_00005.txt", "eqlog_Name_0003.txt"}, "eqlog_Name_00001.txt"},
    };
    for (const auto& [present, expected] : cases) {
        // Each row starts from an empty folder, so pieces from earlier rows cannot raise the
        // numbers.
        fs::remove_all(game_);
        fs::create_directories(game_);
        for (const std::string& name : present) {
            write_file(at(name), "earlier piece");
        }
        write_file(at("eqlog_Name_dorazo.txt"), "new line\n");
        // split_log_file takes the log's path, a limit in bytes and the first number to use. The
        // third row shows get_highest_split_number giving 0 when it finds no piece of the
        // character.
        split_log_file(from_fs_path(at("eqlog_Name_dorazo.txt")), 1000,
                       get_highest_split_number(game_, "Name") + 1);
        EXPECT_EQ(read_file(at(expected)), on_disk("new line\n")) << expected;
        for (const std::string& name : present) {
            // Existing pieces are left exactly as they were.
            EXPECT_EQ(read_file(at(name)), "earlier piece") << name;
        }
        // After a successful split the original log is removed.
        EXPECT_FALSE(fs::exists(at("eqlog_Name_dorazo.txt")));
    }
}

TEST_F(LogSplitFiles, never_writes_over_a_piece_the_numbering_cannot_see) {
    // eqlog_dorazo.txt has the character name "dorazo.txt", but its pieces are
    // eqlog_00001.txt...: the numbering does not see them.
    write_file(at("eqlog_00001.txt"), "an earlier piece");
    write_file(at("eqlog_dorazo.txt"), "line one\nline two\n");
    LogCapture log;
    // piece_path names this log's pieces eqlog_NNNNN.txt, while the numbering looks for pieces of
    // the character "dorazo.txt". The splitter must still notice that eqlog_00001.txt exists and
    // move on to 00002.
    split_logs(game_, 0);
    EXPECT_EQ(read_file(at("eqlog_00001.txt")), "an earlier piece");
    EXPECT_EQ(read_file(at("eqlog_00002.txt")), on_disk("line one\n"));
    EXPECT_EQ(read_file(at("eqlog_00003.txt")), on_disk("line two\n"));
    EXPECT_FALSE(fs::exists(at("eqlog_dorazo.txt")));
    EXPECT_TRUE(log.contains("WARNING - " + from_fs_path(at("eqlog_00001.txt")) +
                             " already exists; the piece takes the next number."));
}

TEST_F(LogSplitFiles, a_log_that_is_not_utf8_is_kept_and_yields_no_piece) {
    // 3 × 1024 = 3072 valid bytes plus "caf" put the lone byte 0xE9 at offset 3075, followed by LF
    // rather than a continuation byte.
    const std::string bytes = kib_lines(3) + "caf\xE9\n" + kib_lines(3);
    write_file(at("eqlog_Latin_dorazo.txt"), bytes);
    LogCapture log;
    // Limit 0 would give every line its own piece, so any piece written before the fault was found
    // would show in names().
    split_logs(game_, 0);
    EXPECT_EQ(names(), std::vector<std::string>{"eqlog_Latin_dorazo.txt"});  // no piece, no temporary file
    EXPECT_EQ(read_file(at("eqlog_Latin_dorazo.txt")), bytes);
    // The record gives the offset of the bad sequence from the start of the file.
    EXPECT_TRUE(log.contains("ERROR - Failed to split log file " + from_fs_path(at("eqlog_Latin_dorazo.txt")) +
                             ": the log is not valid UTF-8 (byte 3075)"));
}

// Keeps a log from being deleted while it can still be written, as a running
// client does: on Windows a handle open without delete sharing, on Linux the
// append-only attribute. held() is false where the system does not allow it
// (the attribute needs the right to set it).
class LogHeldByClient {
public:
    explicit LogHeldByClient(const fs::path& path) {
#ifdef _WIN32
        // FILE_SHARE_DELETE is left out of the share mode, so the log cannot be deleted while this
        // handle is open, though others may still read and append.
        handle_ = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        // held() is true here only if the handle opened.
        held_ = handle_ != INVALID_HANDLE_VALUE;
#elif defined(__linux__)
        // A read-only descriptor is enough for the attribute ioctls.
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        int flags = 0;
        // The current flags are read first and only FS_APPEND_FL is added, so the file's other
        // attributes stay as they were.
        if (fd_ >= 0 && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags |= FS_APPEND_FL;
            // Setting the append-only attribute needs a capability that an unprivileged user
            // normally lacks. Without it held_ stays false and the test skips the row.
            held_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0;
        }
#else
        // Elsewhere nothing holds the log, so held_ stays false.
        static_cast<void>(path);
#endif
    }
    ~LogHeldByClient() {
#ifdef _WIN32
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
#elif defined(__linux__)
        if (fd_ >= 0) {
            int flags = 0;
            // The attribute is cleared only if this object set it. Left set, it would keep the
            // sandbox from deleting the file.
            if (held_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
                flags &= ~FS_APPEND_FL;
                ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
            }
            ::close(fd_);
        }
#endif
    }
    // A copy would close the same handle or clear the attribute a second time.
    LogHeldByClient(const LogHeldByClient&) = delete;
    LogHeldByClient& operator=(const LogHeldByClient&) = delete;
    [[nodiscard]] bool held() const { return held_; }

private:
    bool held_ = false;
#ifdef _WIN32
    HANDLE handle_ = INVALID_HANDLE_VALUE;
#elif defined(__linux__)
    // -1 marks that no descriptor is open.
    int fd_ = -1;
#endif
};

// Appends one line the way a client that opens its log for each line does.
// Retried while the splitter holds the log shut against writers (Windows).
void append_line(const fs::path& log, const std::string& line) {
    // After 30 seconds it gives up, so a log that stays shut fails the test instead of hanging it.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (true) {
        // The log is opened anew on each call, in binary append mode, so the bytes land unchanged
        // at the end.
        std::ofstream out(log, std::ios::binary | std::ios::app);
        // The comma operator closes the stream before testing its failure flag. A write that fails
        // only when flushed on close therefore also leads to a retry.
        if (out && out.write(line.data(), static_cast<std::streamsize>(line.size())) && (out.close(), !out.fail())) {
            return;
        }
        if (std::chrono::steady_clock::now() > give_up) {
            throw std::runtime_error("cannot append to " + log.string());
        }
        // Yielding rather than sleeping lets the retry succeed soon after the log opens again.
        std::this_thread::yield();
    }
}

TEST_F(LogSplitFiles, a_log_changed_or_held_during_the_split_is_kept_whole_without_pieces_and_split_next_run) {
    // Declared outside the cases, so the third case's callback can create the hold and the loop
    // can release it with reset().
    std::optional<LogHeldByClient> client;
    struct Case {
        std::string what;
        // Run through split_logs' third argument with the log's path while the split is in
        // progress.
        std::function<void(const fs::path&)> meanwhile;
        std::string appended;
        std::string message;  // the start of the record that reports it
    };
    const std::string log_name = "eqlog_Busy_dorazo.txt";
    const std::string log_path = from_fs_path(at(log_name));
    // Both changes, a new line and a new modification time alone, must be reported with this same
    // warning.
    const std::string changed = "WARNING - Log file " + log_path +
                                " changed while it was split; it is kept as it is and split on a later run.";
    const std::vector<Case> cases = {
        {"a line appended", [](const fs::path& log) { append_line(log, "new while splitting\n"); },
         "new while splitting\n", changed},
        {"only its time changed",
         [](const fs::path& log) { fs::last_write_time(log, fs::last_write_time(log) + std::chrono::hours(1)); }, "",
         changed},
        {"held open by the client", [&client](const fs::path& log) { client.emplace(log); }, "",
         "ERROR - Failed to split log file " + log_path + ": cannot delete " + log_path},
    };
    const std::string original = "old one\nold two\n";
    for (const auto& [what, meanwhile, appended, message] : cases) {
        // Releasing the hold first lets remove_all clear the previous row's folder.
        client.reset();
        fs::remove_all(game_);
        fs::create_directories(game_);
        write_file(at(log_name), original);
        {
            LogCapture log;
            // The lambda passes the log's path on to the row's stored callback. The checks below
            // expect any pieces made before the change or the failed deletion to be gone.
            split_logs(game_, 0, [&](const fs::path& log_file) { meanwhile(log_file); });
            // If the system could not hold the log, the split may have succeeded, so the row is
            // skipped. continue also ends this LogCapture and skips the second run.
            if (client && !client->held()) {
                std::cout << "[ NOTE ] this system cannot hold a log against deletion; row not checked\n";
                continue;
            }
            // As it was before the run: the log whole, no piece, no temporary.
            EXPECT_EQ(names(), std::vector<std::string>{log_name}) << what;
            // An appended line must survive in the log itself, not in a piece.
            EXPECT_EQ(read_file(at(log_name)), original + appended) << what;
            const auto messages = log.messages();
            EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                                    [&](const std::string& m) { return m.starts_with(message); }))
                << what;
            EXPECT_FALSE(log.contains("INFO - Deleted original log file: " + log_path + " after splitting.")) << what;
        }

        // The next run, with the log left alone, splits it once.
        client.reset();
        split_logs(game_, 0);
        // Limit 0 gives one piece per line: the two old lines, plus the appended one when there is
        // one.
        std::vector<std::string> expected = {"eqlog_Busy_00001.txt", "eqlog_Busy_00002.txt"};
        if (!appended.empty()) {
            expected.push_back("eqlog_Busy_00003.txt");
        }
        EXPECT_EQ(names(), expected) << what;
        std::string pieces;
        // Names sort in number order, so the pieces read in this order rebuild the log's text with
        // the platform's line ends.
        for (const std::string& name : names()) {
            pieces += read_file(at(name));
        }
        EXPECT_EQ(pieces, on_disk(original + appended)) << what;
    }
}

TEST_F(LogSplitFiles, a_client_writing_during_many_splits_loses_and_doubles_no_line) {
    // Logs over the limit are split while a writer appends to one of them
    // line by line, opening it for each line as a client may. Whatever the
    // timing, each character's pieces in order followed by its log hold every
    // line ever written, once, in order.
    const std::vector<std::string> characters = {"Ann", "Bob", "Cid"};
    const auto log_of = [&](const std::string& character) { return at("eqlog_" + character + "_dorazo.txt"); };
    std::map<std::string, std::string> written;
    const std::string padding(60, '.');
    // The 20-second deadline caps the number of rounds on slow systems; the final checks hold
    // however many rounds ran.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (int round = 0; round < 9 && std::chrono::steady_clock::now() < deadline; ++round) {
        for (const std::string& character : characters) {
            std::string block;
            for (int line = 0; line < 12000; ++line) {  // about 1.1 MB, over the limit of 1 MB
                block += fmt::format("{} round {} line {} {}\n", character, round, line, padding);
            }
            append_line(log_of(character), block);
            written[character] += block;
        }
        // The writer's target rotates through the characters, one per round.
        const std::string& target = characters[static_cast<std::size_t>(round) % characters.size()];
        std::atomic<bool> stop{false};
        std::string from_writer;
        // The writer opens the log for each line and keeps going until the split returns, so its
        // appends can land before, during or after any step of the split.
        std::thread writer([&] {
            for (int line = 0; !stop.load(); ++line) {
                const std::string text = fmt::format("{} writes {} during round {}\n", target, line, round);
                append_line(log_of(target), text);
                // Only this thread touches from_writer until join(); the main thread reads it
                // after that.
                from_writer += text;
                std::this_thread::yield();
            }
        });
        // The target's log may be split, or kept whole when the split sees it change; either way
        // no line may be lost or doubled.
        split_logs(game_, 1);
        stop = true;
        writer.join();
        written[target] += from_writer;
    }

    bool split_any = false;
    for (const std::string& character : characters) {
        std::string together;
        // names() is sorted, so a character's pieces come in number order, and the log itself,
        // holding whatever was not split off, goes last.
        for (const std::string& name : names()) {
            // The character name plus an underscore keeps one character's pieces apart from the
            // others'.
            if (name.starts_with("eqlog_" + character + "_") && name != "eqlog_" + character + "_dorazo.txt") {
                together += read_file(at(name));
                split_any = true;
            }
        }
        if (fs::exists(log_of(character))) {
            together += read_file(log_of(character));
        }
        // Compared as text: pieces carry the platform's line ends, the log the writer's.
        EXPECT_TRUE(text_from_disk(together) == written[character]) << character;
    }
    // At least one split must have happened, or the comparison above would check nothing but
    // untouched logs.
    EXPECT_TRUE(split_any);
    for (const std::string& name : names()) {
        // Temporaries start with a dot, so this also catches any left behind.
        EXPECT_TRUE(name.starts_with("eqlog_")) << "left behind: " << name;
    }
}

TEST_F(LogSplitFiles, leftovers_of_a_stopped_split_are_swept_and_nothing_else) {
    // Hidden names in the temporary form, in the log folder. The first belongs to a log that is
    // present, the second to one that is gone, and both must be removed.
    const std::vector<std::string> leftovers = {
        ".eqlog_Name_dorazo.txt.split-4242-0.part",
        ".eqlog_Gone_dorazo.txt.split-7-12.part",
    };
    // Names that each miss the temporary form in one point, plus an ordinary piece: none may be
    // touched.
    const std::vector<std::string> players = {
        "eqlog_Name_dorazo.txt.split-4242-0.part",
        ".eqlog_Name_dorazo.txt.split-4242-0.part.bak",
        ".eqlog_Name_dorazo.txt.split-42x-0.part",
        ".notes.txt.split-1-2.part",
        "eqlog_Name_00001.txt",
    };
    for (const std::string& name : leftovers) {
        write_file(at(name), "half a piece");
    }
    for (const std::string& name : players) {
        write_file(at(name), "the player's");
    }
    fs::create_directories(at(".eqlog_Dir_dorazo.txt.split-1-1.part"));  // a folder is never ours
    // Only the log folder itself is swept, not its subfolders.
    write_file(at("sub") / ".eqlog_Deep_dorazo.txt.split-1-1.part", "not in the log folder");
    // A log under the limit: the leftovers are removed even though nothing is split.
    write_file(at("eqlog_Name_dorazo.txt"), "small\n");

    LogCapture log;
    split_logs(game_, 1);

    for (const std::string& name : leftovers) {
        EXPECT_FALSE(fs::exists(at(name))) << name;
        EXPECT_TRUE(log.contains("INFO - Removed leftover temporary file " + from_fs_path(at(name)) +
                                 " of an earlier log split."))
            << name;
    }
    for (const std::string& name : players) {
        EXPECT_EQ(read_file(at(name)), "the player's") << name;
    }
    EXPECT_TRUE(fs::is_directory(at(".eqlog_Dir_dorazo.txt.split-1-1.part")));
    EXPECT_TRUE(fs::exists(at("sub") / ".eqlog_Deep_dorazo.txt.split-1-1.part"));
    EXPECT_EQ(read_file(at("eqlog_Name_dorazo.txt")), "small\n");
}

TEST_F(LogSplitFiles, limits_beyond_what_bytes_can_count_split_nothing) {
    constexpr long long TWO_44 = 1LL << 44;
    // 2^44 - 1 MB converts to just under 2^64 bytes, and the larger values saturate to the
    // maximum; the eight-byte log is below every one of them.
    for (const long long megabytes : {TWO_44 - 1, TWO_44, TWO_44 + 1}) {
        write_file(at("eqlog_Small_dorazo.txt"), "one\ntwo\n");
        LogCapture log;
        split_logs(game_, megabytes);
        EXPECT_EQ(names(), std::vector<std::string>{"eqlog_Small_dorazo.txt"}) << megabytes;
        // The record repeats the limit in megabytes as given, not the byte count.
        EXPECT_TRUE(log.contains(fmt::format(
            "INFO - Log file eqlog_Small_dorazo.txt does not exceed max size of {} MB. No split required.", megabytes)))
            << megabytes;
    }
}

#ifndef _WIN32
TEST_F(LogSplitFiles, a_full_disk_during_the_split_leaves_the_log_whole_and_no_piece) {
    // Each piece would be about 1 MB; no file may grow past 256 KiB.
    const std::string bytes = kib_lines(2500);
    write_file(at("eqlog_Full_dorazo.txt"), bytes);
    LogCapture log;
    {
        // The cap lasts only for this scope. The log was written before it and is only read under
        // it.
        test::FileSizeLimit full_disk(256 * 1024);
        split_logs(game_, 1);
    }
    // The first piece hits the cap at 256 KiB, and the split must leave no partial piece or
    // temporary behind.
    EXPECT_EQ(names(), std::vector<std::string>{"eqlog_Full_dorazo.txt"});
    EXPECT_TRUE(read_file(at("eqlog_Full_dorazo.txt")) == bytes);
    const std::string path = from_fs_path(at("eqlog_Full_dorazo.txt"));
    const auto messages = log.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
        // The record names what could not be written and ends with the system's message for a file
        // over its size limit.
        return m.starts_with("ERROR - Failed to split log file " + path + ": cannot write ") &&
               m.ends_with("File too large");
    }));

    // With room again, the next run splits it.
    split_logs(game_, 1);
    EXPECT_EQ(names(), (std::vector<std::string>{"eqlog_Full_00001.txt", "eqlog_Full_00002.txt",
                                                 "eqlog_Full_00003.txt"}));
}
#endif

TEST_F(LogSplitFiles, a_directory_that_cannot_be_listed_propagates) {
    // A folder that cannot be listed is not handled inside split_logs; the filesystem_error
    // reaches the caller.
    EXPECT_THROW(split_logs(sandbox() / "no-such-dir", 1), fs::filesystem_error);
}

}  // namespace
}  // namespace dorazo
