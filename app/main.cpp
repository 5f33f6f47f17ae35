// The entry point: command line, logging, settings, the engine, the headless
// rule, then the window and its event loop on this (the UI) thread.

#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>

#include <QApplication>
#include <QMainWindow>

#include "app/constants.h"
#include "app/endpoints.h"
#include "app/log.h"
#include "app/platform.h"
#include "app/settings.h"
#include "client/utils.h"
#include "gui/gui.h"
#include "patcher/patcher.h"

namespace {

[[noreturn]] void exit_with_message(std::string_view message) {
    std::cerr << message << std::endl;
    std::exit(1);
}

bool is_headless(std::string_view os_name) {
    return os_name == "Linux" && !dorazo::environment_variable("DISPLAY").has_value();
}

}  // namespace

int main(int argc, char* argv[]) {
    using namespace dorazo;
    ignore_broken_pipe_signal();
    const ParseResult parsed = parse_arguments(argc, argv);
    if (!parsed.options) {
        return parsed.exit_status;
    }
    try {
        setup_logging(std::string(LOG_FILE_NAME), parsed.options->logging_level);
    } catch (const std::exception& error) {
        exit_with_message(fmt::format("Cannot set up logging in {}: {}", get_config_dir(), error.what()));
    }
    logger().info("Starting Dorazo Patcher.");

    const Platform platform = host_platform();
    const std::string default_eq_path =
        normalize_path(platform, platform == Platform::Windows ? WINDOWS_EQ_PATH : LINUX_EQ_PATH);
    logger().debug("Default EverQuest path set to: {}", default_eq_path);

    Settings settings(load_settings(default_eq_path));
    logger().debug("Loaded settings: {}", settings.snapshot().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));

    const std::string csv_url = endpoints().csv_url();
    logger().debug("CSV file path set to: {}", csv_url);

    const SettingsMap last_directory = settings.get(std::string(LAST_DIRECTORY_KEY));
    Patcher patcher(last_directory.is_string() ? last_directory.get<std::string>() : std::string(), settings, csv_url,
                    csv_url);
    logger().info("Patcher initialized with version {}", CURRENT_VERSION);

    const bool headless = is_headless(host_os_name());
    logger().debug("Headless environment: {}", headless ? "True" : "False");
    if (headless) {
        logger().error("{}", HEADLESS_MODE_ERROR);
        exit_with_message(HEADLESS_MODE_ERROR);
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
    // The window is closed; the run and background checks finish before the process ends.
    app.reset();
    logger().info("GUI application has been closed.");
    return 0;
}
