/*
 * Checks the command line and the logging set-up. It covers how level names resolve to spdlog
 * levels, how the level option is read in both its forms, and what help, version and malformed
 * arguments print and return. The fixture clears the shared logger's sinks and puts its level back
 * to warn before and after each case, so every setup_logging call meets an unconfigured logger.
 * Those cases check the exact record format, that a second set-up is skipped, that an unknown
 * level keeps warn, that the file is appended to, and that it rotates with three older files kept.
 */
#include <algorithm>
#include <regex>

#include <gtest/gtest.h>

#include "app/log.h"
#include "app/platform.h"
#include "client/logging.h"
#include "tests/support/test_support.h"

namespace dorazo {
namespace {

namespace fs = std::filesystem;

using test::read_file;

TEST(LogLevels, names_resolve_by_the_level_table) {
    // Each pair is a name and the level it should give. Names match in any case ("DEBUG" and
    // "debug"), aliases share a level ("Warning" and "warn", "fatal" with critical), and "NOTSET"
    // maps to trace. An unknown name or an empty one resolves to no level at all.
    const std::pair<const char*, std::optional<int>> cases[] = {
        {"DEBUG", spdlog::level::debug},    {"debug", spdlog::level::debug}, {"INFO", spdlog::level::info},
        {"Warning", spdlog::level::warn},   {"warn", spdlog::level::warn},   {"ERROR", spdlog::level::err},
        {"CRITICAL", spdlog::level::critical}, {"fatal", spdlog::level::critical},
        {"NOTSET", spdlog::level::trace},   {"verbose", std::nullopt},       {"", std::nullopt},
    };
    for (const auto& [name, expected] : cases) {
        // Streaming the name labels a failing case, since the loop alone would not say which entry
        // failed.
        EXPECT_EQ(resolve_log_level(name), expected) << name;
    }
}

TEST(CommandLine, parses_the_level_option_in_both_forms) {
    // With no arguments the level defaults to "INFO". A given value is kept exactly as typed, so
    // "debug" stays lower case here, and resolving the name is left to resolve_log_level.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{}, "INFO"},
        {{"--logging-level", "debug"}, "debug"},
        {{"--logging-level=WARN"}, "WARN"},
    };
    for (const auto& [arguments, level] : cases) {
        const ParseResult result = parse_arguments(arguments);
        ASSERT_TRUE(result.options.has_value());
        EXPECT_EQ(result.options->logging_level, level);
    }
}

TEST(CommandLine, help_and_malformed_lines_end_the_program) {
    // Help goes to stdout and is captured, so its text can be searched for the program description
    // and the level option's help line.
    testing::internal::CaptureStdout();
    const ParseResult help = parse_arguments(std::vector<std::string>{"--help"});
    const std::string help_text = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(help.options.has_value());
    EXPECT_EQ(help.exit_status, 0);
    EXPECT_NE(help_text.find("Run Dorazo Patcher"), std::string::npos);
    EXPECT_NE(help_text.find("Set the logging level (e.g., DEBUG, INFO, WARNING, ERROR, CRITICAL)"), std::string::npos);

    // Status 2 and a short hint: the error and one usage line, not the whole help.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"--nope"}, {"--logging-level"}, {"positional"}, {"--logging-level", "verbose"},
          {"--logging-level=LOUD"}, {"--logging-level", ""}}) {
        // Errors go to stderr. The cases are an unknown option, an option without its value, a
        // positional argument, an unknown level in either form, and an empty level.
        testing::internal::CaptureStderr();
        const ParseResult result = parse_arguments(arguments);
        const std::string errors = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(result.options.has_value());
        EXPECT_EQ(result.exit_status, 2) << arguments.front();
        EXPECT_NE(errors.find("Usage"), std::string::npos) << errors;
        // At most two newlines means the error line and one usage line, which is why the full help
        // must not appear (checked on the next line).
        EXPECT_LE(std::count(errors.begin(), errors.end(), '\n'), 2) << errors;
        EXPECT_EQ(errors.find("Set the logging level"), std::string::npos) << errors;
    }
}

TEST(CommandLine, version_prints_the_program_and_its_version) {
    testing::internal::CaptureStdout();
    const ParseResult version = parse_arguments(std::vector<std::string>{"--version"});
    // The exact text, trailing newline included, is what --version must print. Like help, it
    // returns no options and status 0.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "dorazo-patcher 1.0.7\n");
    EXPECT_FALSE(version.options.has_value());
    EXPECT_EQ(version.exit_status, 0);
}

// Each case starts from a logger that was never set up, as at process start.
class SetupLoggingTest : public test::SandboxedTest {
protected:
    void SetUp() override {
        SandboxedTest::SetUp();
        // Clears the logger after the sandbox exists, so setup_logging in the case body is the
        // first set-up the logger sees.
        reset();
    }
    void TearDown() override {
        // Resets the logger before the base class tears the sandbox down, so the next case starts
        // clean as well.
        reset();
        SandboxedTest::TearDown();
    }
    static void reset() {
        logger().sinks().clear();
        // Warn is the level an unconfigured logger has here. The unrecognised-level case depends
        // on it remaining in force when set-up rejects a name.
        logger().set_level(spdlog::level::warn);
    }
};

TEST_F(SetupLoggingTest, writes_records_in_the_exact_format_to_the_log_file_and_only_once) {
    setup_logging(config_dir(), "patcher.log", "debug");
    logger().warn("Something to look at");
    // This second call asks for ERROR. Because set-up already ran, the level must stay debug and
    // no third sink may be added.
    setup_logging(config_dir(), "patcher.log", "ERROR");
    EXPECT_EQ(logger().sinks().size(), 2u);
    EXPECT_EQ(logger().level(), spdlog::level::debug) << "a second set-up changes nothing";

    std::vector<std::string> lines;
    // text_from_disk turns the file's line endings into plain newlines, so getline yields whole
    // records on every platform.
    std::istringstream in(text_from_disk(read_file(config_dir() / "patcher.log")));  // CR LF on Windows
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    // Four records: two INFO lines from the first set-up, the test's warning, and the INFO note
    // that the second set-up was skipped, which still logs at debug level.
    ASSERT_EQ(lines.size(), 4u);
    const std::regex record(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} - (DEBUG|INFO|WARNING|ERROR|CRITICAL) - .*)");
    for (const auto& line : lines) {
        EXPECT_TRUE(std::regex_match(line, record)) << line;
    }
    // The prefix is date (10) + space + time (8) + ",mmm" (4) + space, which is 24 characters, so
    // substr(24) starts at the "- LEVEL -" part.
    EXPECT_EQ(lines[0].substr(24), "- INFO - Logging initialized at debug level.");
    EXPECT_EQ(lines[1].substr(24), "- INFO - To change logging level, use --logging-level (e.g., --logging-level DEBUG).");
    EXPECT_EQ(lines[2].substr(24), "- WARNING - Something to look at");
    EXPECT_EQ(lines[3].substr(24), "- INFO - Logging is already initialized, skipping reinitialization.");
}

TEST_F(SetupLoggingTest, unrecognised_level_keeps_warning_and_appends_to_earlier_runs) {
    fs::create_directories(config_dir());
    test::write_file(config_dir() / "patcher.log", "earlier run\n");
    // "verbose" resolves to no level, so the logger keeps the warn level that reset() left.
    setup_logging(config_dir(), "patcher.log", "verbose");
    logger().info("dropped");
    logger().warn("kept");
    const std::string text = read_file(config_dir() / "patcher.log");
    // rfind with position 0 tests for a prefix: the earlier run's line must still open the file,
    // so set-up appends and does not truncate.
    EXPECT_EQ(text.rfind("earlier run\n", 0), 0u);
    EXPECT_EQ(text.find("dropped"), std::string::npos);
    // The set-up records are INFO and are filtered out under warn, so their absence shows the
    // level never dropped.
    EXPECT_EQ(text.find("Logging initialized"), std::string::npos) << "set-up records are INFO";
    EXPECT_NE(text.find(" - WARNING - kept"), std::string::npos);
}

TEST_F(SetupLoggingTest, the_log_file_is_rotated_at_its_size_keeping_three_older_ones) {
    fs::create_directories(config_dir());
    // Fills the current log to exactly LOG_FILE_ROTATE_BYTES plus one newline, so the next record
    // takes it over the limit.
    test::write_file(config_dir() / "patcher.log", std::string(LOG_FILE_ROTATE_BYTES, '.') + "\n");
    test::write_file(config_dir() / "patcher.1.log", "first older\n");
    test::write_file(config_dir() / "patcher.2.log", "second older\n");
    test::write_file(config_dir() / "patcher.3.log", "third older\n");
    setup_logging(config_dir(), "patcher.log", "INFO");
    logger().info("a new record");
    // Flushing before reading makes sure the rotation and the new record have reached disk.
    logger().flush();

    const std::string current = read_file(config_dir() / "patcher.log");
    EXPECT_NE(current.find("INFO - a new record"), std::string::npos);
    // The fresh file holds only the few records written after rotation, well under 4096 bytes.
    EXPECT_LT(current.size(), std::size_t{4096});
    // Rotation shifts each file up one: the full file becomes .1, .1 becomes .2, .2 becomes .3,
    // and the old .3 is dropped, so no .4 appears.
    EXPECT_EQ(read_file(config_dir() / "patcher.1.log").substr(0, 3), "...");
    EXPECT_EQ(read_file(config_dir() / "patcher.2.log"), "first older\n");
    EXPECT_EQ(read_file(config_dir() / "patcher.3.log"), "second older\n");
    EXPECT_FALSE(fs::exists(config_dir() / "patcher.4.log"));
}

}  // namespace
}  // namespace dorazo
