// dorazo-patch: the patch run without a window, for launchers that take a
// pre-launch command, headless machines and test rigs. It drives the same
// Patcher run as the window, reads the same settings file and log, and takes
// the same single-instance lock. The command line's choices hold for this run
// only: they are handed to the run as values and never reach settings.json.
//
// Exit status: 0 when the run completed and logged no error; 1 when anything
// failed or was logged as an error; 2 for a malformed command line; 3 when
// another copy runs (without --wait); 10 when --dry-run found files to
// download; 128 + the signal's number after SIGINT (130), SIGTERM (143) or
// SIGHUP (129), which act as Cancel.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <spdlog/sinks/base_sink.h>

#include "app/constants.h"
#include "app/endpoints.h"
#include "app/files.h"
#include "app/instance_lock.h"
#include "app/log.h"
#include "app/platform.h"
#include "app/settings.h"
#include "cli/command_line.h"
#include "cli/console.h"
#include "cli/interrupt.h"
#include "cli/terminal_output.h"
#include "client/utils.h"
#include "patcher/launch.h"
#include "patcher/patcher.h"
#include "patcher/server_paths.h"
#include "patcher/start_up.h"

namespace {

namespace fs = std::filesystem;
using namespace dorazo;

constexpr int FAILED = 1;
// Another copy holds the lock: busy, not failed, so a wrapper can tell the two apart.
constexpr int BUSY = 3;
// --dry-run: the game folder is not up to date.
constexpr int WOULD_DOWNLOAD = 10;
// How often --wait tries the lock again.
constexpr auto LOCK_RETRY_INTERVAL = std::chrono::milliseconds(250);

constexpr std::string_view FILE_LIST_FAILED = "Failed to download the file list.";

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
        if (message == FILE_LIST_FAILED) {
            file_list_failed_.store(true);
        }
        output_.error(message);
    }
    void enable_patch_button() override {}
    void disable_patch_button() override {}
    void enable_cancel_button() override {}
    void disable_cancel_button() override {}
    void update_download_progress(std::size_t files_done, std::size_t files_total, std::uint64_t bytes_done,
                                  std::optional<std::uint64_t> bytes_total) override {
        output_.counts(files_done, files_total, static_cast<long long>(bytes_done),
                       bytes_total ? std::optional(static_cast<long long>(*bytes_total)) : std::nullopt);
    }
    void update_download_length(unsigned slot, std::uint64_t bytes) override {
        std::lock_guard guard(lengths_mutex_);
        lengths_[slot] = static_cast<long long>(bytes);
    }

    // Whether the run showed any error.
    [[nodiscard]] bool failed() const { return failed_.load(); }
    // Whether the run ended for want of the file list (no server, no network).
    [[nodiscard]] bool file_list_failed() const { return file_list_failed_.load(); }

    // The downloads under way, from their temporaries in `incoming` (named
    // for the download thread's slot) and the lengths the engine told.
    [[nodiscard]] std::vector<cli::InFlightDownload> in_flight(const fs::path& incoming) const {
        std::map<unsigned, long long> lengths;
        {
            std::lock_guard guard(lengths_mutex_);
            lengths = lengths_;
        }
        std::vector<cli::InFlightDownload> downloads;
        std::error_code error;
        for (fs::directory_iterator it(incoming, error), end; !error && it != end; it.increment(error)) {
            const std::string name = from_fs_path(it->path().filename());
            const std::optional<unsigned> slot = temporary_download_slot(name);
            if (!slot) {
                continue;
            }
            std::error_code size_error;
            const auto size = it->file_size(size_error);
            if (const auto length = lengths.find(*slot); length != lengths.end() && !size_error) {
                downloads.push_back({static_cast<long long>(size), length->second});
            }
        }
        return downloads;
    }

private:
    cli::TerminalOutput& output_;
    std::atomic<bool> failed_{false};
    std::atomic<bool> file_list_failed_{false};
    mutable std::mutex lengths_mutex_;
    std::map<unsigned, long long> lengths_;  // by download slot; guarded by lengths_mutex_
};

// The run's error records on standard error as well as in the log, so that a
// failure says why (the dialog's text alone does not: "Failed to download the
// file list." for a dead server and for a list whose signature does not
// verify); and their count, for the exit status.
class ErrorRecordsToTerminal final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit ErrorRecordsToTerminal(cli::TerminalOutput& output) : output_(output) {
        set_level(spdlog::level::err);
    }

    // ERROR and CRITICAL records since this sink was attached.
    [[nodiscard]] std::size_t count() const { return count_.load(); }

protected:
    void sink_it_(const spdlog::details::log_msg& record) override {
        ++count_;
        output_.note(fmt::format("ERROR - {}", std::string_view(record.payload.data(), record.payload.size())));
    }
    void flush_() override {}

private:
    cli::TerminalOutput& output_;
    std::atomic<std::size_t> count_{0};
};

// Attached to the process-wide logger while it lives.
class AttachedSink {
public:
    explicit AttachedSink(std::shared_ptr<spdlog::sinks::sink> sink) : sink_(std::move(sink)) {
        logger().sinks().push_back(sink_);  // before the run's threads start
    }
    ~AttachedSink() {
        auto& sinks = logger().sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    AttachedSink(const AttachedSink&) = delete;
    AttachedSink& operator=(const AttachedSink&) = delete;

private:
    std::shared_ptr<spdlog::sinks::sink> sink_;
};

struct Options {
    std::string logging_level{DEFAULT_LOG_LEVEL};
    std::optional<std::string> game_dir;
    std::optional<bool> launch;
    bool repatch_all = false;
    bool full_check = false;
    std::optional<long long> split_logs_mb;
    std::optional<std::string> server;
    bool dry_run = false;
    bool launch_offline = false;
    bool wait = false;
    bool quiet = false;
};

// Takes the instance lock; with `wait`, waits for the other copy until it is
// free or a signal ends the wait. nullopt when the tool is done: the status
// is then in `status`.
std::optional<InstanceLock> take_lock(const fs::path& config_dir, bool wait, const cli::InterruptWatch& interrupts,
                                      cli::TerminalOutput& output, int& status) {
    const fs::path lock_path = instance_lock_path(config_dir);
    try {
        std::optional<InstanceLock> lock = InstanceLock::try_acquire(lock_path);
        if (!lock && wait) {
            logger().info("Waiting for the other copy of Dorazo Patcher to finish.");
            output.message("Waiting for the other copy of Dorazo Patcher to finish...");
            while (!lock && !interrupts.interrupted()) {
                std::this_thread::sleep_for(LOCK_RETRY_INTERVAL);
                lock = InstanceLock::try_acquire(lock_path);
            }
            if (!lock) {
                status = interrupts.exit_status();
                return std::nullopt;
            }
        }
        if (!lock) {
            logger().error("{}", ALREADY_RUNNING_MESSAGE);
            output.error(ALREADY_RUNNING_MESSAGE);
            status = BUSY;
        }
        return lock;
    } catch (const std::exception& error) {
        logger().error("Failed to take the instance lock: {}", error.what());
        output.error(fmt::format("cannot take the instance lock: {}", error.what()));
        status = FAILED;
        return std::nullopt;
    }
}

// --dry-run: the file list and the comparison, nothing else. Writes nothing
// in the game folder or the settings.
int dry_run(Patcher& patcher, TerminalSink& sink, cli::TerminalOutput& output) {
    output.message("Preparing Files");
    if (!patcher.get_latest_file_list()) {
        output.error(FILE_LIST_FAILED);
        return FAILED;
    }
    output.message("Comparing the game folder with the file list...");
    const FileStatus status = patcher.check_file_status(sink);
    if (status.failure) {
        output.error(*status.failure);
        return FAILED;
    }
    const std::size_t count = status.missing.size() + status.changed.size();
    for (const auto* entries : {&status.missing, &status.changed}) {
        for (const FileEntry& entry : *entries) {
            output.message(fmt::format("Would download: {}", entry.path));
        }
    }
    if (count == 0) {
        output.message("Up to date.");
        return 0;
    }
    output.message(fmt::format("{} file{} would be downloaded.", count, count == 1 ? "" : "s"));
    return WOULD_DOWNLOAD;
}

int patch(const Options& options) {
    const bool terminal = cli::TerminalOutput::standard_output_is_terminal();
    cli::TerminalOutput output(stdout, stderr, {.is_terminal = terminal, .quiet = options.quiet});
    output.set_columns_probe(cli::terminal_columns);
    // The configuration directory is found here, once, and handed down.
    const StartedLogging logging = start_logging(options.logging_level, LogToStandardOutput::no);
    const fs::path& config_dir = logging.config_dir;
    if (logging.failure) {
        output.error(config_dir.empty()
                         ? *logging.failure
                         : fmt::format("cannot set up logging in {}: {}", from_fs_path(config_dir), *logging.failure));
        return FAILED;
    }
    logger().info("Starting dorazo-patch {}.", CURRENT_VERSION);

    // A signal is Cancel: the watch's thread plays the window's thread and
    // runs the same cancellation, clean-up included, once a run exists.
    std::mutex cancel_mutex;
    std::function<void()> cancel_run;
    cli::InterruptWatch interrupts([&] {
        std::lock_guard guard(cancel_mutex);
        if (cancel_run) {
            cancel_run();
        }
    });

    // Held until the process ends: the window and this tool never patch at once.
    int status = 0;
    const std::optional<InstanceLock> lock = take_lock(config_dir, options.wait, interrupts, output, status);
    if (!lock) {
        output.finish();
        return status;
    }

    Settings settings(load_start_up_settings(config_dir));
    // The option is text, as the settings keep it: a path from here on.
    const std::filesystem::path game_dir =
        normal_folder(options.game_dir ? to_fs_path(*options.game_dir) : saved_game_dir(settings));
    if (!holds_eqgame(game_dir)) {
        const std::string message = fmt::format("The game directory {} does not contain '{}'.",
                                                game_dir.empty() ? "(none)" : from_fs_path(game_dir), EXE_FILE);
        logger().error("{}", message);
        output.error(message);
        output.finish();
        return FAILED;
    }

    long long split_size_mb = DEFAULT_ARCHIVE_SIZE_MB;
    if (options.split_logs_mb) {
        split_size_mb = *options.split_logs_mb;
    } else if (const SettingsMap saved = settings.get(LOG_SPLIT_SIZE_KEY);
               saved.is_number_integer() && saved.get<long long>() > 0) {
        split_size_mb = saved.get<long long>();
    }
    // For this run only: read by the run in place of the saved choices, never
    // saved, so no way the process ends can leave them in settings.json.
    if (options.launch) {
        settings.override_unsaved(RUN_AFTER_PATCH_KEY, *options.launch ? 1 : 0);
    }
    if (options.repatch_all) {
        settings.override_unsaved(REPATCH_ALL_KEY, 1);
    }

    Endpoints endpoints = configured_endpoints();
    if (options.server) {
        // The one server asked for, in place of the built-in one and its mirrors.
        endpoints.patch_download_url = *options.server;
        endpoints.patch_mirror_urls.clear();
    }
    Patcher patcher = make_patcher(game_dir, settings, endpoints.csv_url(), config_dir);
    patcher.full_check = options.full_check;
    patcher.endpoints = endpoints;

    TerminalSink sink(output);
    output.set_in_flight_probe(
        [&sink, incoming = incoming_dir_for(patcher.staging_dir())] { return sink.in_flight(incoming); });
    const auto error_records = std::make_shared<ErrorRecordsToTerminal>(output);
    int result = 0;
    RunResult run_result = RunResult::completed;
    {
        const AttachedSink attached(error_records);
        {
            std::lock_guard guard(cancel_mutex);
            cancel_run = [&] { patcher.cancel_action(sink); };
        }
        if (!interrupts.interrupted()) {
            if (options.dry_run) {
                result = dry_run(patcher, sink, output);
            } else {
                run_result = patcher.run_patching_process(sink, split_size_mb);
            }
        }
        interrupts.stop();
        // The run's threads have ended; the sink goes before the output does.
    }
    const bool cancelled = interrupts.interrupted() || patcher.cancel_event.is_set();
    if (cancelled && !options.dry_run) {
        // Downloads that ended after the cancellation's clean-up may have
        // left a folder behind; a cancelled run leaves nothing staged.
        std::error_code error;
        if (fs::exists(patcher.staging_dir(), error)) {
            patcher.cleanup_staging_area();
        }
    }
    if (!cancelled && options.launch_offline && sink.file_list_failed()) {
        // The player's internet is down (or the server is): play the client as it is.
        logger().warn("The patch server cannot be reached; starting the game without patching.");
        output.note("Warning: the patch server cannot be reached; starting the game without patching.");
        if (!patcher.run_eqgame_with_patchme()) {
            output.error("Failed to launch eqgame.exe.");
        }
    }
    output.finish();
    if (cancelled) {
        result = interrupts.exit_status();
    } else if (run_result == RunResult::failed || error_records->count() > 0 || sink.failed()) {
        result = FAILED;  // also for a dry run: what it found is not to be trusted
    }
    logger().info("dorazo-patch finished with exit status {}.", result);
    return result;
}

// Why --server's value is no download address; empty when it is one.
std::string server_refusal(const std::string& url) {
    const bool http = url.starts_with("http://") || url.starts_with("https://");
    const std::size_t host = url.find("://") + 3;
    if (!http || url.size() <= host || url.find_first_of(" \t\r\n") != std::string::npos) {
        return fmt::format("{} is not an http:// or https:// address", url.empty() ? "''" : url);
    }
    return {};
}

// Why --split-logs-mb's value is no size; empty when it is one. Plain words,
// not the limits of the number type.
std::string split_size_refusal(const std::string& text) {
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < 1) {
        return fmt::format("{} is not a whole number of megabytes from 1 up", text.empty() ? "''" : text);
    }
    return {};
}

constexpr std::string_view FOOTER = R"(Exit status:
  0    the run completed and logged no error (--dry-run: the game folder is up to date)
  1    the run failed or logged an error
  2    a malformed command line
  3    another copy of Dorazo Patcher is running (see --wait)
  10   --dry-run: files would be downloaded
  129  cancelled by SIGHUP (the terminal closed)
  130  cancelled by SIGINT (Ctrl+C)
  143  cancelled by SIGTERM

Environment:
  DORAZO_PATCH_DOWNLOAD_URL  the patch server's base address, ending in "/"; several, separated by
                             blanks, are mirrors tried in that order (--server overrides them all)
  WINE                       the Wine launcher that starts the game (default: wine on the search path)
  HOME                       the home folder, holding .dodedevoriziv (default: the account's home)
  APPDATA                    on Windows, the folder holding DodedeVoriziv)";

}  // namespace

int main(int argc, char** argv) {
    // Never the runtime's abort, whose status 3 would say "another copy is running".
    dorazo::exit_on_uncaught_exception(FAILED);
    // A closed standard output (`| head -n 1`) must not end the run half-way:
    // writes then fail and the output stops, the patching goes on.
    dorazo::ignore_broken_pipe_signal();
    const cli::Utf8Console console;
    // UTF-8 from here on, whatever the system's code page: a game folder's name may hold any letter.
    ArgumentVector arguments(program_arguments(argc, argv));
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
        ->check(split_size_refusal);
    app.add_option("--logging-level", options.logging_level,
                   "Set the logging level (e.g., DEBUG, INFO, WARNING, ERROR, CRITICAL)")
        ->check([](const std::string& name) { return log_level_refusal(name).value_or(std::string()); });
    app.add_option("--server", options.server,
                   "The patch server's base address, e.g. http://patch.example.org/ (default: the built-in one or "
                   "DORAZO_PATCH_DOWNLOAD_URL)")
        ->check(server_refusal);
    app.add_flag("--dry-run", options.dry_run,
                 "Fetch the file list and compare the game folder with it; change nothing (exit 0: up to date, 10: "
                 "files would be downloaded)");
    app.add_flag("--launch-offline", options.launch_offline,
                 "When the patch server cannot be reached, start the game anyway (with a warning)")
        ->excludes(no_launch);
    app.add_flag("--wait", options.wait, "When another copy is running, wait for it to finish instead of exiting 3");
    app.add_flag("-q,--quiet", options.quiet, "Print only errors");
    app.footer(std::string(FOOTER));
    if (const std::optional<int> done =
            cli::parse_command_line(app, arguments.argc(), arguments.argv(), "dorazo-patch")) {
        return *done;
    }
    if (options.server && !options.server->ends_with("/")) {
        *options.server += "/";  // the base address that paths are appended to
    }
    if (launch->count() > 0) {
        options.launch = true;
    } else if (no_launch->count() > 0) {
        options.launch = false;
    }
    try {
        return patch(options);
    } catch (const std::exception& error) {
        std::cerr << "Error: " << error.what() << std::endl;
        return FAILED;
    }
}
