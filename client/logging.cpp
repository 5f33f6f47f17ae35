/*
 * Reads the command line into a logging level and attaches the sinks of the process-wide logger.
 * parse_arguments checks --logging-level through log_level_refusal, which asks resolve_log_level,
 * so the parser accepts exactly the names that setup_logging later resolves into a threshold.
 * Help, the version and parse errors are printed here. Each is reported through the exit status in
 * ParseResult rather than by ending the process.
 */
#include "client/logging.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <iostream>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "app/log.h"
#include "app/platform.h"

namespace dorazo {

std::optional<std::string> log_level_refusal(const std::string& name) {
    if (resolve_log_level(name)) {
        return std::nullopt;
    }
    return fmt::format("{} is not a level (DEBUG, INFO, WARNING, ERROR or CRITICAL)", name);
}

ParseResult parse_arguments(const std::vector<std::string>& arguments) {
    constexpr std::string_view program = "dorazo-patcher";
    CLI::App app{"Run Dorazo Patcher", std::string(program)};
    CommandLine options;
    const std::string version = fmt::format("{} {}", program, CURRENT_VERSION);
    app.set_version_flag("--version", version, "Print the version and exit");
    app.add_option("--logging-level", options.logging_level,
                   "Set the logging level (e.g., DEBUG, INFO, WARNING, ERROR, CRITICAL)")
        ->check([](const std::string& name) { return log_level_refusal(name).value_or(std::string()); });
    try {
        std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
        app.parse(reversed);  // CLI11 takes the arguments last-first
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return {std::nullopt, 0};
    } catch (const CLI::CallForVersion&) {
        std::cout << version << std::endl;
        return {std::nullopt, 0};
    } catch (const CLI::ParseError& error) {
        // What went wrong and one line of usage; the whole help buries the error.
        std::cerr << program << ": " << error.what() << '\n'
                  << "Usage: " << program << " [--logging-level LEVEL] [--version] [--help]" << std::endl;
        return {std::nullopt, BAD_COMMAND_LINE_STATUS};
    }
    return {options, 0};
}

ParseResult parse_arguments(int argc, const char* const* argv) {
    std::vector<std::string> arguments;
    // Index 0 is the program's own name, which the parser is not given.
    for (int i = 1; i < argc; ++i) {
        arguments.emplace_back(argv[i]);
    }
    return parse_arguments(arguments);
}

std::optional<int> resolve_log_level(const std::string& name) {
    std::string upper = name;
    // The cast through unsigned char matters because std::toupper is undefined for negative char
    // values, which bytes above 0x7F give; with it "Warn" becomes "WARN" and selects warn.
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper == "DEBUG") return spdlog::level::debug;
    if (upper == "INFO") return spdlog::level::info;
    if (upper == "WARNING" || upper == "WARN") return spdlog::level::warn;
    if (upper == "ERROR") return spdlog::level::err;
    if (upper == "CRITICAL" || upper == "FATAL") return spdlog::level::critical;
    if (upper == "NOTSET") return spdlog::level::trace;  // no threshold: every record passes
    return std::nullopt;
}

void setup_logging(const std::filesystem::path& config_dir, const std::string& log_filename,
                   const std::string& log_level, LogToStandardOutput to_standard_output) {
    spdlog::logger& log = logger();
    // Any attached sink marks an earlier call; returning keeps a second call from adding sinks
    // that would write each record twice.
    if (!log.sinks().empty()) {
        log.info("Logging is already initialized, skipping reinitialization.");
        return;
    }
    const std::filesystem::path log_path = config_dir / to_fs_path(log_filename);
    // The directory is made before the rotating sink is created on log_path inside it.
    std::filesystem::create_directories(config_dir);

    // The path's native form: wide on Windows (spdlog is built with wide file
    // names there). Set aside at a size, so runs never fill the disk.
    auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(log_path.native(), LOG_FILE_ROTATE_BYTES,
                                                                       LOG_FILES_KEPT);
    // A sink owns its formatter, so each sink gets a fresh one from make_record_formatter.
    file->set_formatter(make_record_formatter());
    if (to_standard_output == LogToStandardOutput::yes) {
        auto console = std::make_shared<spdlog::sinks::stdout_sink_mt>();
        console->set_formatter(make_record_formatter());
        // The console goes in before the file, and the logger hands each record to its sinks in
        // that order.
        log.sinks().push_back(console);
    }
    log.sinks().push_back(file);
    // An unrecognised name leaves the logger's level as it was, but the name is still logged as
    // given below.
    if (auto level = resolve_log_level(log_level)) {
        log.set_level(static_cast<spdlog::level::level_enum>(*level));
    }
    // These info records are dropped whenever the chosen threshold is above INFO.
    log.info("Logging initialized at {} level.", log_level);
    log.info("To change logging level, use --logging-level (e.g., --logging-level DEBUG).");
}

}  // namespace dorazo
