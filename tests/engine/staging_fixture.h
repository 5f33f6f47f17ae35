// The fixture of the download, installation and staging tests: a Patcher on
// a sandboxed game folder whose downloads go to a loopback server.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/platform.h"
#include "app/settings.h"
#include "patcher/patcher.h"
#include "tests/support/test_support.h"

namespace dorazo::test {

namespace fs = std::filesystem;

// The progress sink that also notes which threads reported progress.
class ThreadNotingSink : public RecordingSink {
public:
    void update_progress_bar(double progress) override {
        {
            std::lock_guard guard(mutex_);
            threads_.insert(std::this_thread::get_id());
        }
        RecordingSink::update_progress_bar(progress);
    }
    [[nodiscard]] std::set<std::thread::id> threads() const {
        std::lock_guard guard(mutex_);
        return threads_;
    }

private:
    mutable std::mutex mutex_;
    std::set<std::thread::id> threads_;
};

class StagingTest : public SandboxedTest {
protected:
    void SetUp() override {
        SandboxedTest::SetUp();
        fs::create_directories(game());
        settings_ = std::make_unique<Settings>(default_settings(from_fs_path(game())));
        patcher_ =
            std::make_unique<Patcher>(from_fs_path(game()), *settings_, "http://127.0.0.1:9/x.csv", config_dir());
        patcher_->timings.cleanup_pause = std::chrono::milliseconds(10);
        const std::chrono::milliseconds short_delay(1);
        patcher_->timings.retry_delays = {short_delay, short_delay, short_delay};
    }
    // Points the downloads of `target` (the fixture's Patcher unless given) at
    // the server (which must be started).
    void use_server(const TestServer& server, Patcher* target = nullptr) {
        (target != nullptr ? *target : *patcher_).endpoints.patch_download_url = server.url("/");
    }

    [[nodiscard]] fs::path game() const { return sandbox() / "game"; }
    [[nodiscard]] fs::path staging() const { return patcher_->staging_dir(); }
    [[nodiscard]] fs::path incoming() const { return staging().parent_path() / "incoming"; }
    Patcher& patcher() { return *patcher_; }
    Settings& settings() { return *settings_; }

    // Every regular file below the staging folder, relative, sorted.
    [[nodiscard]] std::vector<std::string> staged_files() const {
        std::vector<std::string> files;
        if (!fs::exists(staging())) {
            return files;
        }
        for (const auto& item : fs::recursive_directory_iterator(staging())) {
            if (item.is_regular_file()) {
                files.push_back(item.path().lexically_relative(staging()).generic_string());
            }
        }
        std::sort(files.begin(), files.end());
        return files;
    }

    [[nodiscard]] std::size_t temporaries_in_flight(std::string_view prefix = "temp_") const {
        std::size_t count = 0;
        std::error_code ignored;
        for (const auto& item : fs::directory_iterator(incoming(), ignored)) {
            if (item.path().filename().string().starts_with(prefix)) {
                ++count;
            }
        }
        return count;
    }

private:
    std::unique_ptr<Settings> settings_;
    std::unique_ptr<Patcher> patcher_;
};

inline bool has_message_starting(const LogCapture& log, std::string_view prefix) {
    const auto messages = log.messages();
    return std::any_of(messages.begin(), messages.end(), [&](const std::string& m) { return m.starts_with(prefix); });
}

}  // namespace dorazo::test
