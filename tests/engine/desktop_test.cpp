// The window's desktop helpers: opening the log with the desktop's opener,
// running a program to its end, and leaving at once.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/settings.h"
#include "client/desktop.h"
#include "patcher/patcher.h"
#include "tests/support/test_support.h"

namespace dorazo::test {
namespace {

#ifndef _WIN32

// PATH pointed at a folder of the test's own while it lives.
class ScopedPath {
public:
    explicit ScopedPath(const fs::path& folder) {
        if (const char* old = std::getenv("PATH")) {
            saved_ = old;
        }
        ::setenv("PATH", folder.c_str(), 1);
    }
    ~ScopedPath() {
        if (saved_) {
            ::setenv("PATH", saved_->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
    }
    ScopedPath(const ScopedPath&) = delete;
    ScopedPath& operator=(const ScopedPath&) = delete;

private:
    std::optional<std::string> saved_;
};

class DesktopTest : public SandboxedTest {
protected:
    [[nodiscard]] fs::path log_path() const { return config_dir() / "patcher.log"; }

    // A stand-in opener: records its arguments, sleeps a little so that a
    // caller that did not wait would see no record yet, and fails.
    void install_opener(const std::string& name) {
        const fs::path program = sandbox() / "bin" / name;
        write_file(program, "#!/bin/sh\n/bin/sleep 0.2\nprintf '%s|' \"$@\" > \"" + (sandbox() / "opened").string() +
                                "\"\nexit 3\n");
        fs::permissions(program, fs::perms::owner_all);
    }
};

TEST_F(DesktopTest, view_log_refuses_a_missing_log) {
    LogCapture log;
    EXPECT_TRUE(view_log(config_dir()));  // nothing to open: not a missing opener
    EXPECT_TRUE(log.contains("ERROR - Log file does not exist: " + log_path().string()));
    EXPECT_FALSE(log.contains("INFO - Opened log file: " + log_path().string()));
}

TEST_F(DesktopTest, view_log_starts_the_opener_with_the_path_and_does_not_wait_for_it) {
    write_file(log_path(), "a record\n");
    // An opener that keeps running (an editor in the foreground) until the test lets it go.
    const fs::path release = sandbox() / "release";
    const fs::path program = sandbox() / "bin" / "xdg-open";
    write_file(program, "#!/bin/sh\nwhile [ ! -e \"" + release.string() + "\" ]; do /bin/sleep 0.05; done\nprintf '%s|' \"$@\" > \"" +
                            (sandbox() / "opened").string() + "\"\nexit 3\n");
    fs::permissions(program, fs::perms::owner_all);
    ScopedPath path(sandbox() / "bin");
    LogCapture log;
    std::future<void> call = std::async(std::launch::async, [this] { EXPECT_TRUE(view_log(config_dir())); });
    const bool returned = call.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    write_file(release, "");  // let the opener end either way
    ASSERT_TRUE(returned) << "view_log waited for the opener";
    EXPECT_TRUE(log.contains("INFO - Opened log file: " + log_path().string()));
    // The opener still gets the path as its one argument.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(sandbox() / "opened") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(read_file(sandbox() / "opened"), log_path().string() + "|");
}

TEST_F(DesktopTest, view_log_reports_an_opener_that_cannot_be_started) {
    write_file(log_path(), "a record\n");
    fs::create_directories(sandbox() / "bin");
    ScopedPath path(sandbox() / "bin");  // no xdg-open on it
    LogCapture log;
    EXPECT_FALSE(view_log(config_dir()));  // the window then shows where the log is
    const auto messages = log.messages();
    const auto failure = std::find_if(messages.begin(), messages.end(), [](const std::string& message) {
        return message.rfind("ERROR - Failed to open log file: xdg-open: ", 0) == 0;
    });
    EXPECT_NE(failure, messages.end());
    EXPECT_FALSE(log.contains("INFO - Opened log file: " + log_path().string()));
}

TEST_F(DesktopTest, run_and_wait_passes_one_argument_untouched_by_any_shell) {
    install_opener("opener");
    const std::string argument = "a b;$(touch " + (sandbox() / "injected").string() + ")'\"";
    EXPECT_EQ(run_and_wait((sandbox() / "bin" / "opener").string(), argument), "");
    EXPECT_EQ(read_file(sandbox() / "opened"), argument + "|");
    EXPECT_FALSE(fs::exists(sandbox() / "injected"));
    EXPECT_NE(run_and_wait((sandbox() / "no such program").string(), "x"), "");
}

#endif

TEST(ExitAction, ends_the_process_at_once_with_status_zero) {
    Settings settings(default_settings("/nowhere"));
    Patcher patcher("/nowhere", settings, "u", std::filesystem::path("/nowhere"));
    EXPECT_EXIT(exit_action(patcher), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace dorazo::test
