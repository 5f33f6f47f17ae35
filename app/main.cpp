// The entry point: command line, logging, settings, the engine, the headless
// rule, then the window and its event loop on this (the UI) thread.

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>

#include <QApplication>
#include <QMainWindow>
#include <QMessageBox>

#include "app/constants.h"
#include "app/endpoints.h"
#include "app/instance_lock.h"
#include "app/log.h"
#include "app/platform.h"
#include "app/settings.h"
#include "client/utils.h"
#include "gui/gui.h"
#include "gui/window_constants.h"
#include "patcher/patcher.h"
#include "patcher/start_up.h"

namespace {

bool headless_here() {
    return dorazo::is_headless(dorazo::host_os_name(), dorazo::environment_variable("DISPLAY").has_value());
}

QString qt_text(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// A failure before the window: standard error, and where there is a desktop an
// error box too, since a program started from the desktop has nowhere to show
// its standard error (on Windows a program of the GUI subsystem has none).
void report_start_failure(int argc, char* argv[], std::string_view message) {
    std::cerr << message << std::endl;
    if (!headless_here()) {
        QApplication application(argc, argv);
        QMessageBox::critical(nullptr, qt_text(dorazo::PATCHER_TITLE), qt_text(message));
    }
}

[[noreturn]] void exit_with_start_failure(int argc, char* argv[], std::string_view message) {
    report_start_failure(argc, argv, message);
    std::exit(1);
}

}  // namespace

int main(int process_argc, char* process_argv[]) {
    using namespace dorazo;
    // A failure nothing caught ends the program with status 1, never the runtime's abort.
    exit_on_uncaught_exception(1);
    ignore_broken_pipe_signal();
    // UTF-8 from here on, whatever the system's code page; Qt keeps a
    // reference to the count, so these live until main returns.
    ArgumentVector arguments(program_arguments(process_argc, process_argv));
    int& argc = arguments.argc();
    char** argv = arguments.argv();
    const ParseResult parsed = parse_arguments(argc, argv);
    if (!parsed.options) {
        return parsed.exit_status;
    }
    // The configuration directory is found here, once, and handed down.
    const StartedLogging logging = start_logging(parsed.options->logging_level, LogToStandardOutput::yes);
    const std::filesystem::path& config_dir = logging.config_dir;
    if (logging.failure) {
        exit_with_start_failure(argc, argv,
                                config_dir.empty() ? fmt::format("Cannot set up logging: {}", *logging.failure)
                                                   : fmt::format("Cannot set up logging in {}: {}",
                                                                 from_fs_path(config_dir), *logging.failure));
    }
    logger().info("Starting Dorazo Patcher.");

    // One patcher at a time: a second copy would patch the same game folder.
    std::optional<InstanceLock> instance_lock;
    try {
        instance_lock = InstanceLock::try_acquire(instance_lock_path(config_dir));
    } catch (const std::exception& error) {
        logger().error("Failed to take the instance lock: {}", error.what());
        exit_with_start_failure(
            argc, argv, fmt::format("Cannot take the instance lock in {}: {}", from_fs_path(config_dir), error.what()));
    }
    if (!instance_lock) {
        logger().error("{}", ALREADY_RUNNING_MESSAGE);
        report_start_failure(argc, argv, ALREADY_RUNNING_MESSAGE);
        return 1;
    }

    Settings settings(load_start_up_settings(config_dir));
    Patcher patcher =
        make_patcher(saved_game_dir(settings), settings, configured_endpoints().csv_url(), config_dir);
    logger().info("Patcher initialized with version {}", CURRENT_VERSION);

    const bool headless = headless_here();
    logger().debug("Headless environment: {}", headless ? "True" : "False");
    if (headless) {
        logger().error("{}", HEADLESS_MODE_ERROR);
        std::cerr << HEADLESS_MODE_ERROR << std::endl;
        return 1;
    }

    logger().debug("Initializing the Qt toolkit.");
    QApplication application(argc, argv);
    QMainWindow root;
    root.setWindowTitle(QString::fromUtf8(fmt::format("{} {}", PATCHER_TITLE, CURRENT_VERSION)));
    logger().info("Qt toolkit initialized successfully.");

    logger().info("Initializing the GUI application...");
    auto app = std::make_unique<PatcherApp>(root, patcher);
    root.show();
    QApplication::exec();
    logger().info("GUI application has been closed.");
    // The closed window has asked the run and the background tasks to stop;
    // the process ends once they have.
    app.reset();
    return 0;
}
