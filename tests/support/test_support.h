#pragma once
// Shared test fixtures: a sandbox folder with its own HOME, a recording
// progress sink, a log capture and a real loopback HTTP server.

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <spdlog/sinks/ostream_sink.h>

#include "patcher/progress_sink.h"

namespace dorazo::test {

namespace fs = std::filesystem;

// Every test that touches files gets its own folder, removed afterwards. HOME
// (and APPDATA on Windows) point into it, so what a start-up finds in the
// environment is the test's own too.
class SandboxedTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    [[nodiscard]] const fs::path& sandbox() const { return sandbox_; }
    [[nodiscard]] fs::path home() const { return sandbox_ / "home"; }
    // A configuration directory for the test to hand in (not created). Not
    // the one HOME leads to: state that lands there instead was not put where
    // the test said.
    [[nodiscard]] fs::path config_dir() const { return sandbox_ / "config"; }
    // The configuration directory a start-up finds from HOME (not created).
    [[nodiscard]] fs::path environment_config_dir() const;

private:
    fs::path sandbox_;
    // The variables the sandbox changes with their earlier values (none: unset).
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_environment_;
};

// Sets (or, with nullopt, removes) an environment variable while it lives and
// gives it back its earlier value afterwards.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, const std::optional<std::string>& value);
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    std::optional<std::string> saved_;
};

void write_file(const fs::path& path, std::string_view bytes);
// Makes `link` a symbolic link to the folder `target`. False where the system
// does not let this process make one (Windows without the privilege).
[[nodiscard]] bool make_folder_link(const fs::path& link, const fs::path& target);
[[nodiscard]] std::string read_file(const fs::path& path);
// Makes `path` a FIFO (a named pipe in the folder). False where the system has none (Windows).
[[nodiscard]] bool make_fifo(const fs::path& path);
// Two builds of an archive of separately compressed entries, as far as a
// delta sees one: entries of random bytes drawn from `seed`. The new build
// rewrites two entries, inserts one and removes one, so every entry after
// the first change moves.
struct ArchivePair {
    std::string old_bytes;
    std::string new_bytes;
};
[[nodiscard]] ArchivePair archive_pair(unsigned seed);

// Whether the tests run under Wine, whose WinHTTP differs from Windows' in
// ways a test cannot work around (it does not decode gzip).
[[nodiscard]] bool running_under_wine();
// Lowercase or uppercase hex MD5 of a text, as the tests need it.
[[nodiscard]] std::string md5_upper(std::string_view bytes);
[[nodiscard]] std::string md5_lower(std::string_view bytes);

// Records every sink call, in order, as one text each:
//   "message:<text>", "progress:<value>", "error:<title>|<message>",
//   "enable_patch", "disable_patch", "enable_cancel", "disable_cancel".
class RecordingSink : public ProgressSink {
public:
    void update_progress_message(const std::string& message) override;
    void update_progress_bar(double progress) override;
    void show_error(const std::string& title, const std::string& message) override;
    void enable_patch_button() override;
    void disable_patch_button() override;
    void enable_cancel_button() override;
    void disable_cancel_button() override;

    [[nodiscard]] std::vector<std::string> events() const;
    [[nodiscard]] std::vector<std::string> messages() const;  // the message texts only
    [[nodiscard]] std::vector<double> progress() const;
    [[nodiscard]] std::vector<std::string> errors() const;   // "<title>|<message>"

    // Runs inside show_error (on the caller's thread), e.g. to cancel mid-run.
    std::function<void(const std::string&, const std::string&)> on_error;

private:
    void record(std::string event);
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
    std::vector<double> progress_;
};

// Captures the process-wide logger's records (full record format) while it
// lives; sets the threshold to DEBUG and restores it afterwards.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    [[nodiscard]] std::vector<std::string> lines() const;     // whole records
    [[nodiscard]] std::vector<std::string> messages() const;  // "LEVEL - message" parts
    [[nodiscard]] bool contains(std::string_view level_and_message) const;  // e.g. "INFO - Archived 2 of 3 files."

private:
    std::ostringstream stream_;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
    int saved_level_;
};

#ifndef _WIN32
// A full disk, as far as this process sees it: while it lives, no file can
// grow past `bytes` (RLIMIT_FSIZE) and SIGXFSZ is ignored, so a write past the
// limit fails with EFBIG instead of ending the process. Both are restored on
// destruction. Hold it only around the call under test.
class FileSizeLimit {
public:
    explicit FileSizeLimit(unsigned long long bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    unsigned long long saved_soft_limit_;
    void (*saved_handler_)(int);
};
#endif

// A real HTTP server on 127.0.0.1 with an ephemeral port. Register handlers on
// server() before start(); stopped and joined on destruction.
class TestServer {
public:
    TestServer();
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    [[nodiscard]] httplib::Server& server() { return server_; }
    void start();
    // Starts on `port` (one another server let go of, say); false when it is taken.
    [[nodiscard]] bool start_on(int port);
    [[nodiscard]] int port() const { return port_; }
    // "http://127.0.0.1:<port>" + path (path starts with "/").
    [[nodiscard]] std::string url(std::string_view path = "/") const;

    // Serves every file below `root` at its relative path (GET only).
    void serve_folder(const fs::path& root);

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace dorazo::test
