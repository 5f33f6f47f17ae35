// dorazo-patch: the patch run without a window, for launchers that take a
// pre-launch command, headless machines and test rigs. It drives the same
// Patcher run as the window, reads and saves the same settings file and log,
// and takes the same single-instance lock.
//
// Exit status: 0 when the run completed with nothing failed; 1 when anything
// failed (every failure of a run reaches the player as an error dialog, which
// here is an "Error: ..." line); 2 for a malformed command line; 130 after
// Ctrl+C, which acts as Cancel.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>
#include <spdlog/sinks/base_sink.h>
#include <fmt/format.h>

#include "app/constants.h"
#include "app/endpoints.h"
#include "app/instance_lock.h"
#include "app/log.h"
#include "app/platform.h"
#include "app/settings.h"
#include "cli/command_line.h"
#include "cli/interrupt.h"
#include "cli/terminal_output.h"
#include "client/utils.h"
#include "patcher/patcher.h"
#include "patcher/server_paths.h"

namespace {

namespace fs = std::filesystem;
using namespace dorazo;

constexpr int FAILED = 1;

// The window's part in a run, for a terminal: messages and progress go to the
// output, an error dialog becomes an "Error: ..." line and marks the run as
// failed. The buttons have nothing to show here.
class TerminalSink final : public ProgressSink {
public:
    explicit TerminalSink(cli::TerminalOutput& output) : output_(output) {}

    void update_progress_message(const std::string& message) override { output_.message(message); }
    void update_progress_bar(double progress) override { output_.progress(progress); }
    void show_error(const std::string& title, const std::string& message) override {
        static_cast<void>(title);  // always "Error"; the line says so already
        failed_.store(true);
        output_.error(message);
    }
    void enable_patch_button() override {}
    void disable_patch_button() override {}
    void enable_cancel_button() override {}
    void disable_cancel_button() override {}
    // The bytes come from the probe, which also counts downloads still in flight.
    void update_download_progress(std::size_t files_done, std::size_t files_total, std::uint64_t) override {
        output_.counts(files_done, files_total);
    }

    // Whether the run showed any error.
    [[nodiscard]] bool failed() const { return failed_.load(); }

private:
    cli::TerminalOutput& output_;
    std::atomic<bool> failed_{false};
};

// The run's error records on standard error as well as in the log, so that a
// failure says why (the dialog's text alone does not: "Failed to download the
// file list." for a dead server and for a list whose signature does not verify).
class ErrorRecordsToTerminal final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit ErrorRecordsToTerminal(cli::TerminalOutput& output) : output_(output) {
        set_level(spdlog::level::err);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& record) override {
        output_.note(fmt::format("ERROR - {}", std::string_view(record.payload.data(), record.payload.size())));
    }
    void flush_() override {}

private:
    cli::TerminalOutput& output_;
};

// Bytes below a folder, for the megabytes of a download stage (the staged
// files, or the downloads still in flight). Files vanish while it counts.
long long folder_size(const fs::path& folder) {
    long long total = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        std::error_code size_error;
        const auto size = it->is_regular_file(size_error) ? it->file_size(size_error) : 0;
        if (!size_error) {
            total += static_cast<long long>(size);
        }
    }
    return total;
}

bool holds_eqgame(const std::string& directory) {
    std::error_code error;
    return fs::is_regular_file(to_fs_path(join_path(host_platform(), directory, EXE_FILE)), error);
}

struct Options {
    std::string logging_level{DEFAULT_LOG_LEVEL};
    std::optional<std::string> game_dir;
    std::optional<bool> launch;
    bool repatch_all = false;
    bool full_check = false;
    std::optional<long long> split_logs_mb;
    bool quiet = false;
};

// A setting the command line overrides for this run only: the player's saved
// choice (what the window shows) comes back after the run.
class RunOverride {
public:
    RunOverride(Settings& settings, std::string key, SettingsMap value)
        : settings_(settings), key_(std::move(key)), previous_(settings.get(key_)), had_key_(settings.contains(key_)) {
        settings_.set(key_, std::move(value));
    }
    ~RunOverride() {
        std::lock_guard guard(settings_.mutex());
        if (had_key_) {
            settings_.map()[key_] = previous_;
        } else {
            settings_.map().erase(key_);
        }
    }
    RunOverride(const RunOverride&) = delete;
    RunOverride& operator=(const RunOverride&) = delete;

private:
    Settings& settings_;
    std::string key_;
    SettingsMap previous_;
    bool had_key_;
};

int patch(const Options& options) {
    try {
        setup_logging(std::string(LOG_FILE_NAME), options.logging_level, LogToStandardOutput::no);
    } catch (const std::exception& error) {
        std::cerr << fmt::format("Error: cannot set up logging in {}: {}", get_config_dir(), error.what()) << std::endl;
        return FAILED;
    }
    logger().info("Starting dorazo-patch {}.", CURRENT_VERSION);

    // Held until the process ends: the window and this tool never patch at once.
    std::optional<InstanceLock> lock;
    try {
        lock = InstanceLock::try_acquire(to_fs_path(join_path(host_platform(), get_config_dir(), LOCK_FILE_NAME)));
    } catch (const std::exception& error) {
        logger().error("Failed to take the instance lock: {}", error.what());
        std::cerr << "Error: cannot take the instance lock: " << error.what() << std::endl;
        return FAILED;
    }
    if (!lock) {
        logger().error("{}", ALREADY_RUNNING_MESSAGE);
        std::cerr << ALREADY_RUNNING_MESSAGE << std::endl;
        return FAILED;
    }

    const Platform platform = host_platform();
    const std::string default_eq_path =
        normalize_path(platform, platform == Platform::Windows ? WINDOWS_EQ_PATH : LINUX_EQ_PATH);
    Settings settings(load_settings(default_eq_path));

    std::string game_dir;
    if (options.game_dir) {
        game_dir = normalize_path(platform, *options.game_dir);
    } else if (const SettingsMap saved = settings.get(std::string(LAST_DIRECTORY_KEY)); saved.is_string()) {
        game_dir = saved.get<std::string>();
    }
    if (!holds_eqgame(game_dir)) {
        const std::string message = fmt::format("The game directory {} does not contain '{}'.",
                                                game_dir.empty() ? "(none)" : game_dir, EXE_FILE);
        logger().error("{}", message);
        std::cerr << "Error: " << message << std::endl;
        return FAILED;
    }

    long long split_size_mb = DEFAULT_ARCHIVE_SIZE_MB;
    if (options.split_logs_mb) {
        split_size_mb = *options.split_logs_mb;
    } else if (const SettingsMap saved = settings.get("log_split_size");
               saved.is_number_integer() && saved.get<long long>() > 0) {
        split_size_mb = saved.get<long long>();
    }

    std::optional<RunOverride> launch_override;
    if (options.launch) {
        launch_override.emplace(settings, "run_after_patch", *options.launch ? 1 : 0);
    }
    std::optional<RunOverride> repatch_override;
    if (options.repatch_all) {
        repatch_override.emplace(settings, "repatch_all", 1);
    }

    const std::string csv_url = configured_endpoints().csv_url();
    Patcher patcher(game_dir, settings, csv_url, csv_url);
    patcher.full_check = options.full_check;

    cli::TerminalOutput output(stdout, stderr,
                               {.is_terminal = cli::TerminalOutput::standard_output_is_terminal(), .quiet = options.quiet});
    output.set_bytes_probe([staging = to_fs_path(patcher.staging_dir()),
                            incoming = to_fs_path(incoming_dir_for(host_platform(), patcher.staging_dir()))] {
        return folder_size(staging) + folder_size(incoming);
    });
    TerminalSink sink(output);
    const auto error_records = std::make_shared<ErrorRecordsToTerminal>(output);
    logger().sinks().push_back(error_records);  // before the run's threads start
    RunResult result = RunResult::failed;
    {
        // Ctrl+C is the Cancel button: the watch's thread plays the window's
        // thread and runs the same cancellation, clean-up included.
        cli::InterruptWatch interrupts([&] { patcher.cancel_action(sink); });
        result = patcher.run_patching_process(sink, split_size_mb);
        interrupts.stop();
    }
    // The run's threads have ended; the output goes before the logger does.
    auto& sinks = logger().sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), error_records), sinks.end());
    const bool cancelled = patcher.cancel_event.is_set();
    if (cancelled) {
        // Downloads that ended after the cancellation's clean-up may have
        // left a folder behind; a cancelled run leaves nothing staged.
        std::error_code error;
        if (fs::exists(to_fs_path(patcher.staging_dir()), error)) {
            patcher.cleanup_staging_area();
        }
    }
    launch_override.reset();
    repatch_override.reset();
    if (options.launch || options.repatch_all) {
        save_settings(settings);  // the run saved the overrides; put the player's choices back
    }
    output.finish();
    // A run that ended "Error" failed even where no dialog said so.
    const bool failed = result == RunResult::failed || sink.failed();
    logger().info("dorazo-patch finished: {}.", cancelled ? "cancelled" : failed ? "failed" : "completed");
    if (cancelled) {
        return cli::INTERRUPTED_EXIT_STATUS;
    }
    return failed ? FAILED : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A closed standard output (`| head -n 1`) must not end the run half-way:
    // writes then fail and the output stops, the patching goes on.
    dorazo::ignore_broken_pipe_signal();
    CLI::App app{"Bring a game folder up to date with the Dorazo patch server, without a window", "dorazo-patch"};
    Options options;
    cli::add_version_flag(app, "dorazo-patch");
    app.add_option("--game-dir", options.game_dir, "The game folder (default: the one saved by the last run)");
    auto* launch = app.add_flag("--launch")->description("Start the game after patching (default: the saved choice)");
    auto* no_launch = app.add_flag("--no-launch")->description("Do not start the game after patching");
    launch->excludes(no_launch);
    app.add_flag("--repatch-all", options.repatch_all, "Check and fetch every listed file, maps included, for this run");
    app.add_flag("--full-check", options.full_check,
                 "Read every byte of every listed file for this run, trusting no digest remembered from earlier runs");
    app.add_option("--split-logs-mb", options.split_logs_mb,
                   "Split chat logs into pieces of this many megabytes (default: the saved size)")
        ->check(CLI::PositiveNumber);
    app.add_option("--logging-level", options.logging_level,
                   "Set the logging level (e.g., DEBUG, INFO, WARNING, ERROR, CRITICAL)");
    app.add_flag("-q,--quiet", options.quiet, "Print only errors");
    if (const std::optional<int> done = cli::parse_command_line(app, argc, argv, "dorazo-patch")) {
        return *done;
    }
    if (launch->count() > 0) {
        options.launch = true;
    } else if (no_launch->count() > 0) {
        options.launch = false;
    }
    return patch(options);
}
