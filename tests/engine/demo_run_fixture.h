#pragma once
// Whole patch runs against the demo patch server: a generated server folder
// served on 127.0.0.1, its game directory in the test's sandbox, the settings
// map and a Patcher pointed at that server. Also a sink that reaches a
// stand-in for the window's thread, so that Cancel and the sink's blocking
// calls run where the window runs them.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "app/endpoints.h"
#include "app/md5.h"
#include "app/platform.h"
#include "app/settings.h"
#include "client/season.h"
#include "patcher/patcher.h"
#include "tests/support/test_support.h"
#include "tests/support/ui_thread.h"
#include "tools/demo_server/demo_server.h"

namespace dorazo::test {

// Every regular file below `dir`: relative path ("/" separators) to its
// uppercase digest.
inline std::map<std::string, std::string> file_digests(const fs::path& dir) {
    std::map<std::string, std::string> result;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        if (entry.is_regular_file()) {
            result[fs::relative(entry.path(), dir).generic_string()] = md5_upper(read_file(entry.path()));
        }
    }
    return result;
}

// The window's contract on a RecordingSink, through the window's own
// dispatcher: updates are posted to the UI thread, the dialog and the buttons
// run there while the caller waits. A stall of the UI thread closes the
// dispatcher, so that a deadlock fails the test instead of hanging it.
class UiThreadSink : public ProgressSink {
public:
    UiThreadSink(RecordingSink& record, UiThread& ui) : record_(record), ui_(ui), dispatcher_(ui.dispatcher()) {
        ui_.set_on_stall([this] { dispatcher_->close(); });
    }
    ~UiThreadSink() override { ui_.set_on_stall({}); }
    UiThreadSink(const UiThreadSink&) = delete;
    UiThreadSink& operator=(const UiThreadSink&) = delete;

    // Runs on the caller's thread right after a message was posted, e.g. to
    // press Cancel at a chosen point of the run.
    std::function<void(const std::string&)> after_message;

    void update_progress_message(const std::string& message) override {
        dispatcher_->post([this, message] { record_.update_progress_message(message); });
        if (after_message) {
            after_message(message);
        }
    }
    void update_progress_bar(double progress) override {
        dispatcher_->post([this, progress] { record_.update_progress_bar(progress); });
    }
    void show_error(const std::string& title, const std::string& message) override {
        dispatcher_->run_and_wait([&] { record_.show_error(title, message); });
    }
    void enable_patch_button() override { dispatcher_->run_and_wait([this] { record_.enable_patch_button(); }); }
    void disable_patch_button() override { dispatcher_->run_and_wait([this] { record_.disable_patch_button(); }); }
    void enable_cancel_button() override { dispatcher_->run_and_wait([this] { record_.enable_cancel_button(); }); }
    void disable_cancel_button() override { dispatcher_->run_and_wait([this] { record_.disable_cancel_button(); }); }

private:
    RecordingSink& record_;
    UiThread& ui_;
    std::unique_ptr<UiDispatcher> dispatcher_;
};

class DemoRunTest : public SandboxedTest {
protected:
    void SetUp() override {
        SandboxedTest::SetUp();
        if (const char* path = std::getenv("PATH")) {
            saved_path_ = path;
        }
        layout_ = demo::generate_demo(sandbox() / "demo", generate_options());
        start_server({});

        settings_ = std::make_unique<Settings>(default_settings(game_dir_text()));
        // No launch unless a test asks for it: wine may be installed here.
        settings_->set("run_after_patch", 0);
        settings_->set("first_use", false);
        rebuild_patcher();
        pristine_ = file_digests(game_dir());
    }

    void TearDown() override {
        patcher_.reset();
        server_.reset();
#ifndef _WIN32
        setenv("PATH", saved_path_.c_str(), 1);
#endif
        SandboxedTest::TearDown();
    }

    [[nodiscard]] virtual demo::GenerateOptions generate_options() const {
        demo::GenerateOptions options;
        options.files = 12;
        options.size_kb = 24;
        return options;
    }

    // (Re)starts the demo server on a fresh ephemeral port and points the
    // Patcher's addresses at it. The Patcher keeps the file-list address it
    // was built with: rebuild it after this.
    void start_server(demo::ServeOptions options) {
        server_.reset();
        server_ = std::make_unique<demo::DemoServer>(layout_.server_dir, std::move(options));
        server_->start();
        endpoints_ = server_->endpoints();
        if (patcher_) {
            patcher_->endpoints = endpoints_;
        }
    }

    // Stops the server: the patch server does not answer any more.
    void stop_server() { server_.reset(); }

    void rebuild_patcher() {
        patcher_.reset();
        patcher_ = std::make_unique<Patcher>(layout_.client_dir, *settings_, endpoints_.csv_url(), config_dir());
        patcher_->endpoints = endpoints_;
        // Mid-October: the seasonal switch applies the "halloween" variants.
        patcher_->today = [] { return MonthDay{10, 15}; };
    }

    [[nodiscard]] const demo::DemoLayout& layout() const { return layout_; }
    [[nodiscard]] const fs::path& game_dir() const { return layout_.client_dir; }
    [[nodiscard]] std::string game_dir_text() const { return from_fs_path(layout_.client_dir); }
    [[nodiscard]] const fs::path& server_dir() const { return layout_.server_dir; }
    [[nodiscard]] fs::path staging() const { return config_dir() / "staging"; }
    [[nodiscard]] Settings& settings() { return *settings_; }
    [[nodiscard]] Patcher& patcher() { return *patcher_; }
    // The game directory's digests right after generation.
    [[nodiscard]] const std::map<std::string, std::string>& pristine() const { return pristine_; }

    // The first listed game file in a given state.
    [[nodiscard]] const demo::DemoFile& first_file(demo::DemoFile::State state) const {
        for (const auto& file : layout_.files) {
            if (file.state == state && file.path != "eqlsUIConfig.ini") {
                return file;
            }
        }
        throw std::logic_error("no demo file in that state");
    }

    // Makes every listed file of the game directory the server's version,
    // except the first-use file, which the comparison never looks at.
    void bring_up_to_date() {
        for (const auto& file : layout_.files) {
            if (file.path == "eqlsUIConfig.ini") {
                continue;
            }
            fs::create_directories((game_dir() / file.path).parent_path());
            // Removed first: MinGW's libstdc++ takes any two files for the same one
            // (no inode numbers on Windows) and refuses to copy over an existing file.
            fs::remove(game_dir() / file.path);
            fs::copy_file(server_dir() / file.path, game_dir() / file.path);
        }
    }

    void set_path(const fs::path& folder) {
#ifndef _WIN32
        setenv("PATH", from_fs_path(folder).c_str(), 1);
#else
        static_cast<void>(folder);
#endif
    }

private:
    demo::DemoLayout layout_;
    std::unique_ptr<demo::DemoServer> server_;
    Endpoints endpoints_;
    std::unique_ptr<Settings> settings_;
    std::unique_ptr<Patcher> patcher_;
    std::map<std::string, std::string> pristine_;
    std::string saved_path_;
};

}  // namespace dorazo::test
