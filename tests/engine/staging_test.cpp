// The staged download of game files, their installation, the clean-up of the
// staging folder and the staging of first-use files, against a real loopback
// server and real folders.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/constants.h"
#include "app/endpoints.h"
#include "app/platform.h"
#include "app/settings.h"
#include "patcher/engine_timings.h"
#include "patcher/patcher.h"
#include "patcher/server_paths.h"
#include "tests/support/test_support.h"

namespace dorazo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LogCapture;
using test::md5_upper;
using test::read_file;
using test::RecordingSink;
using test::TestServer;
using test::write_file;

TEST(ServerPaths, DownloadAddressEncodesThePathPerPlatform) {
    struct Case {
        Platform platform;
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {Platform::Windows, R"(Resources\SlideShow\Escape to Norrath.mp3)",
         "http://h/Resources/SlideShow/Escape%20to%20Norrath.mp3"},
        {Platform::Posix, R"(Resources\SlideShow\Escape to Norrath.mp3)",
         "http://h/Resources%5CSlideShow%5CEscape%20to%20Norrath.mp3"},
        {Platform::Windows, "maps/a b+c.txt", "http://h/maps/a%20b%2Bc.txt"},
        {Platform::Posix, "uifiles/d\xC3\xA9j\xC3\xA0.xml", "http://h/uifiles/d%C3%A9j%C3%A0.xml"},
    };
    for (const auto& [platform, path, expected] : cases) {
        EXPECT_EQ(download_address(platform, "http://h/", path), expected) << path;
    }
}

TEST(ServerPaths, OnlyPathsStrictlyBelowTheBaseOnBothPlatformsAreSafe) {
    const std::pair<const char*, bool> cases[] = {
        {"maps/abysmal.txt", true},
        {R"(maps\abysmal.txt)", true},
        {"a/../b.txt", true},
        {"", false},
        {".", false},
        {"a/..", false},
        {"../outside.dll", false},
        {R"(..\outside.dll)", false},  // harmless on POSIX, an escape on Windows
        {R"(a\..\..\outside.dll)", false},
        {"/etc/passwd", false},
        {R"(C:\Windows\x.dll)", false},
        {R"(\\server\share\x.dll)", false},
        {R"(\rooted.dll)", false},
    };
    for (const auto& [relative, safe] : cases) {
        EXPECT_EQ(is_safe_server_path("/games/eq", relative), safe) << relative;
        EXPECT_EQ(is_safe_server_path(R"(C:\Games\EQ)", relative), safe) << relative;
    }
}

TEST(ServerPaths, TemporaryNamesKeepThePrefixAndDifferPerSlot) {
    EXPECT_EQ(temporary_download_name(Platform::Windows, R"(maps\abysmal.txt)", 0), "temp_abysmal.txt.part0");
    EXPECT_EQ(temporary_download_name(Platform::Posix, "maps/abysmal.txt", 2), "temp_abysmal.txt.part2");
    EXPECT_EQ(temporary_download_name(Platform::Posix, R"(maps\abysmal.txt)", 1), R"(temp_maps\abysmal.txt.part1)");
    EXPECT_NE(temporary_download_name(Platform::Posix, "a/readme.txt", 0),
              temporary_download_name(Platform::Posix, "b/readme.txt", 1));
    const std::pair<const char*, bool> names[] = {
        {"temp_abysmal.txt.part0", true}, {"temp_x.part12", true},  {"temp_abysmal.txt", false},
        {"abysmal.txt.part0", false},     {"temp_.part", false},    {"temp_x.partA", false},
    };
    for (const auto& [name, temporary] : names) {
        EXPECT_EQ(is_temporary_download_name(name), temporary) << name;
    }
}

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

class StagingTest : public test::SandboxedTest {
protected:
    void SetUp() override {
        SandboxedTest::SetUp();
        saved_endpoints_ = endpoints();
        EngineTimings quick;
        quick.cleanup_pause = 10ms;
        set_engine_timings(quick);
        fs::create_directories(game());
        settings_ = std::make_unique<Settings>(default_settings(from_fs_path(game())));
        patcher_ = std::make_unique<Patcher>(from_fs_path(game()), *settings_, "http://127.0.0.1:9/x.csv",
                                             "http://127.0.0.1:9/x.csv");
    }
    void TearDown() override {
        set_engine_timings(EngineTimings{});
        set_endpoints(saved_endpoints_);
        SandboxedTest::TearDown();
    }

    // Points the downloads at the server (which must be started).
    void use_server(const TestServer& server) {
        Endpoints addresses = endpoints();
        addresses.patch_download_url = server.url("/");
        set_endpoints(addresses);
    }

    [[nodiscard]] fs::path game() const { return sandbox() / "game"; }
    [[nodiscard]] fs::path staging() const { return to_fs_path(patcher_->staging_dir()); }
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

    [[nodiscard]] std::size_t temporaries_in_staging(std::string_view prefix = "temp_") const {
        std::size_t count = 0;
        std::error_code ignored;
        for (const auto& item : fs::directory_iterator(staging(), ignored)) {
            if (item.path().filename().string().starts_with(prefix)) {
                ++count;
            }
        }
        return count;
    }

private:
    Endpoints saved_endpoints_;
    std::unique_ptr<Settings> settings_;
    std::unique_ptr<Patcher> patcher_;
};

bool has_message_starting(const LogCapture& log, std::string_view prefix) {
    const auto messages = log.messages();
    return std::any_of(messages.begin(), messages.end(), [&](const std::string& m) { return m.starts_with(prefix); });
}

TEST_F(StagingTest, StagesEveryFileAndListsOnlyTheOneThatFailed) {
    const fs::path served = sandbox() / "served";
    write_file(served / "a.dll", "alpha");
    write_file(served / "maps" / "deep" / "b.txt", std::string(300000, 'b'));
    write_file(served / "Escape to Norrath.mp3", "song");
    write_file(served / "empty.txt", "");
    TestServer server;
    server.serve_folder(served);
    server.start();
    use_server(server);

    const std::vector<FileEntry> files = {
        {"a.dll", md5_upper("alpha")},
        {"missing.dll", md5_upper("nothing")},
        {"maps/deep/b.txt", md5_upper(std::string(300000, 'b'))},
        {"Escape to Norrath.mp3", md5_upper("song")},
        {"empty.txt", md5_upper("")},
    };
    ThreadNotingSink sink;
    LogCapture log;
    const std::vector<std::string> failed = patcher().download_to_staging(files, patcher().cancel_event, sink);

    EXPECT_EQ(failed, std::vector<std::string>{"missing.dll"});
    EXPECT_EQ(staged_files(),
              (std::vector<std::string>{"Escape to Norrath.mp3", "a.dll", "empty.txt", "maps/deep/b.txt"}));
    EXPECT_EQ(read_file(staging() / "maps" / "deep" / "b.txt"), std::string(300000, 'b'));
    EXPECT_EQ(sink.progress(), (std::vector<double>{20.0, 40.0, 60.0, 80.0, 100.0}));
    EXPECT_EQ(sink.threads(), std::set<std::thread::id>{std::this_thread::get_id()}) << "progress from the caller only";
    EXPECT_TRUE(log.contains("DEBUG - Downloaded a.dll to staging area"));
    EXPECT_TRUE(has_message_starting(log, "ERROR - Error downloading missing.dll: HTTP status 404"));
    EXPECT_TRUE(log.contains("INFO - Failed to download: ['missing.dll']"));
}

TEST_F(StagingTest, WrongDigestOrRefusedPathLeavesNothingBehind) {
    std::atomic<int> requests{0};
    TestServer server;
    server.server().Get(R"(/(.*))", [&](const httplib::Request&, httplib::Response& response) {
        ++requests;
        response.set_content(std::string(10000, 'x'), "application/octet-stream");
    });
    server.start();
    use_server(server);

    RecordingSink sink;
    LogCapture log;
    const std::vector<std::string> failed = patcher().download_to_staging(
        {{"sub/bad.dll", md5_upper("something else")}, {"../escape.dll", md5_upper("x")}, {"/abs.dll", "0"}},
        patcher().cancel_event, sink);

    EXPECT_EQ(failed.size(), 3U);
    EXPECT_EQ(requests.load(), 1) << "refused paths are never fetched";
    EXPECT_EQ(staged_files(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(sandbox() / "home" / "escape.dll"));
    EXPECT_TRUE(has_message_starting(log, "ERROR - Downloaded file sub/bad.dll does not match"));
    EXPECT_TRUE(has_message_starting(log, "ERROR - Refusing to download ../escape.dll"));
}

TEST_F(StagingTest, CancelBeforeTheStartContactsNoServer) {
    std::atomic<int> requests{0};
    TestServer server;
    server.server().Get(R"(/(.*))", [&](const httplib::Request&, httplib::Response& response) {
        ++requests;
        response.set_content("x", "text/plain");
    });
    server.start();
    use_server(server);

    patcher().cancel_event.set();
    RecordingSink sink;
    LogCapture log;
    const auto failed = patcher().download_to_staging({{"a.dll", md5_upper("x")}, {"b.dll", md5_upper("x")}},
                                                      patcher().cancel_event, sink);
    EXPECT_TRUE(failed.empty());
    EXPECT_EQ(requests.load(), 0);
    EXPECT_TRUE(sink.progress().empty());
    EXPECT_EQ(staged_files(), std::vector<std::string>{});
    EXPECT_TRUE(log.contains("INFO - Patch process cancelled, stopping all downloads."));
}

TEST_F(StagingTest, CancelMidBodyDeletesTheTemporaryFile) {
    const std::size_t size = 4 * 1024 * 1024;
    std::atomic<bool> temporary_seen{false};
    TestServer server;
    server.server().Get("/big.bin", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(size, "application/octet-stream",
                                      [&](size_t offset, size_t, httplib::DataSink& sink) {
                                          const std::string piece(64 * 1024, 'z');
                                          if (!sink.write(piece.data(), piece.size())) {
                                              return false;
                                          }
                                          if (offset == 0) {
                                              // The body has begun: wait for its temporary file, then cancel.
                                              for (int i = 0; i < 500 && temporaries_in_staging() == 0; ++i) {
                                                  std::this_thread::sleep_for(10ms);
                                              }
                                              temporary_seen = temporaries_in_staging() == 1;
                                              patcher().cancel_event.set();
                                          }
                                          return true;
                                      });
    });
    server.start();
    use_server(server);

    RecordingSink sink;
    LogCapture log;
    const auto failed =
        patcher().download_to_staging({{"big.bin", md5_upper(std::string(size, 'z'))}}, patcher().cancel_event, sink);
    EXPECT_TRUE(temporary_seen.load());
    EXPECT_TRUE(failed.empty());
    EXPECT_EQ(staged_files(), std::vector<std::string>{});
    EXPECT_TRUE(log.contains("DEBUG - Download cancelled during file: big.bin"));
    EXPECT_TRUE(sink.progress().empty());
}

TEST_F(StagingTest, CancelEndsADownloadWaitingOnAStalledServerAtOnce) {
    TestServer server;
    server.server().Get("/stalled.bin", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(1000, "application/octet-stream",
                                      [&](size_t offset, size_t, httplib::DataSink& sink) {
                                          if (offset == 0) {
                                              sink.write("first", 5);
                                              return true;
                                          }
                                          std::this_thread::sleep_for(4s);  // far below the wait for data
                                          return false;
                                      });
    });
    server.start();
    use_server(server);

    std::thread canceller([this] {
        std::this_thread::sleep_for(300ms);
        patcher().cancel_event.set();
    });
    RecordingSink sink;
    const auto start = std::chrono::steady_clock::now();
    const auto failed = patcher().download_to_staging({{"stalled.bin", md5_upper("x")}}, patcher().cancel_event, sink);
    const auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    EXPECT_TRUE(failed.empty());
    EXPECT_LT(took, 3s) << "the cancellation must not wait for the stalled server";
    EXPECT_EQ(temporaries_in_staging(), 0u);
    EXPECT_EQ(staged_files(), std::vector<std::string>{});
}

TEST_F(StagingTest, DroppedConnectionAndStalledServerAreFailures) {
    EngineTimings quick = engine_timings();
    quick.read_timeout = 1s;
    set_engine_timings(quick);
    std::atomic<bool> release{false};
    TestServer server;
    // The server closes the connection after part of the announced body.
    server.server().Get("/drop.bin", [](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(1000000, "application/octet-stream",
                                      [](size_t offset, size_t, httplib::DataSink& sink) {
                                          if (offset > 0) {
                                              return false;
                                          }
                                          const std::string part(100000, 'd');
                                          sink.write(part.data(), part.size());
                                          return true;
                                      });
    });
    // The server sends its headers and then nothing.
    server.server().Get("/stall.bin", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(1000, "application/octet-stream",
                                      [&](size_t, size_t, httplib::DataSink&) {
                                          for (int i = 0; i < 1000 && !release; ++i) {
                                              std::this_thread::sleep_for(10ms);
                                          }
                                          return false;
                                      });
    });
    server.start();
    use_server(server);

    RecordingSink sink;
    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    const auto failed = patcher().download_to_staging(
        {{"drop.bin", md5_upper(std::string(1000000, 'd'))}, {"stall.bin", md5_upper("x")}}, patcher().cancel_event,
        sink);
    const auto elapsed = std::chrono::steady_clock::now() - started;
    release = true;

    std::vector<std::string> sorted = failed;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"drop.bin", "stall.bin"}));
    EXPECT_LT(elapsed, 6s) << "the wait for data is limited";
    EXPECT_EQ(staged_files(), std::vector<std::string>{});
    EXPECT_TRUE(has_message_starting(log, "ERROR - Error downloading drop.bin: "));
    EXPECT_TRUE(has_message_starting(log, "ERROR - Error downloading stall.bin: "));
}

TEST_F(StagingTest, EveryDownloadOfAWorkerHasTheWaitForDataLimitAlsoOnItsReusedConnection) {
    EngineTimings quick = engine_timings();
    quick.read_timeout = 1s;
    set_engine_timings(quick);
    std::atomic<bool> release{false};
    // Ends as soon as the download gave up; the bound only keeps a broken
    // client from holding the test forever.
    const auto stall = [&release] {
        for (int i = 0; i < 3000 && !release; ++i) {
            std::this_thread::sleep_for(10ms);
        }
    };
    std::mutex ports_mutex;
    std::set<int> good_ports;  // the client's end of the good downloads' connections
    std::optional<int> stalled_port;
    const auto good_requests_in = [&] {
        std::lock_guard guard(ports_mutex);
        return good_ports.size();
    };
    TestServer server;
    for (const char* name : {"/a.bin", "/b.bin", "/c.bin"}) {
        server.server().Get(name, [&](const httplib::Request& request, httplib::Response& response) {
            {
                std::lock_guard guard(ports_mutex);
                good_ports.insert(request.remote_port);
            }
            // Held until all three are in, so that each worker has one.
            for (int i = 0; i < 2000 && good_requests_in() < 3; ++i) {
                std::this_thread::sleep_for(10ms);
            }
            response.set_content(request.path, "application/octet-stream");
        });
    }
    // No headers at all.
    server.server().Get("/stall.bin", [&](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard guard(ports_mutex);
            stalled_port = request.remote_port;
        }
        stall();
        response.set_content("late", "application/octet-stream");
    });
    // Headers, then nothing.
    server.server().Get("/silent.bin", [&](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard guard(ports_mutex);
            stalled_port = request.remote_port;
        }
        response.set_content_provider(1000, "application/octet-stream", [&](size_t, size_t, httplib::DataSink&) {
            stall();
            return false;
        });
    });
    server.start();
    use_server(server);

    for (const char* stalled : {"stall.bin", "silent.bin"}) {
        SCOPED_TRACE(stalled);
        release = false;
        {
            std::lock_guard guard(ports_mutex);
            good_ports.clear();
            stalled_port.reset();
        }
        // Each of the three workers takes one good file first; the stalled one
        // goes to whichever is done first, on that worker's open connection.
        const std::vector<FileEntry> files = {{"a.bin", md5_upper("/a.bin")},
                                              {"b.bin", md5_upper("/b.bin")},
                                              {"c.bin", md5_upper("/c.bin")},
                                              {stalled, md5_upper("x")}};
        RecordingSink sink;
        const auto started = std::chrono::steady_clock::now();
        const auto failed = patcher().download_to_staging(files, patcher().cancel_event, sink);
        const auto elapsed = std::chrono::steady_clock::now() - started;
        release = true;

        EXPECT_EQ(failed, std::vector<std::string>{stalled});
        EXPECT_LT(elapsed, 4s) << "the wait for data is limited on a reused connection too";
        std::lock_guard guard(ports_mutex);
        ASSERT_TRUE(stalled_port.has_value());
        EXPECT_TRUE(good_ports.contains(*stalled_port)) << "the stalled download must reuse a connection";
    }
    EXPECT_EQ(staged_files(), (std::vector<std::string>{"a.bin", "b.bin", "c.bin"}));
}

TEST_F(StagingTest, DownloadsInFlightWithTheSameFileNameDoNotCollide) {
    const std::size_t size = 512 * 1024;
    const std::string first(size, '1');
    const std::string second(size, '2');
    std::atomic<int> started{0};
    std::atomic<std::size_t> temporaries_seen{0};
    TestServer server;
    server.server().Get(R"(/(a|b)/readme\.txt)", [&](const httplib::Request& request, httplib::Response& response) {
        const std::string& body = request.matches[1] == "a" ? first : second;
        response.set_content_provider(size, "text/plain", [&](size_t offset, size_t, httplib::DataSink& sink) {
            const std::size_t piece = std::min<std::size_t>(64 * 1024, size - offset);
            if (!sink.write(body.data() + offset, piece)) {
                return false;
            }
            if (offset == 0) {
                // Both bodies are under way before either goes on.
                ++started;
                for (int i = 0; i < 500 && (started < 2 || temporaries_in_staging("temp_readme.txt") < 2); ++i) {
                    std::this_thread::sleep_for(10ms);
                }
                temporaries_seen = std::max<std::size_t>(temporaries_seen, temporaries_in_staging("temp_readme.txt"));
            }
            return true;
        });
    });
    server.start();
    use_server(server);

    RecordingSink sink;
    const auto failed = patcher().download_to_staging(
        {{"a/readme.txt", md5_upper(first)}, {"b/readme.txt", md5_upper(second)}}, patcher().cancel_event, sink);
    EXPECT_TRUE(failed.empty());
    EXPECT_EQ(temporaries_seen.load(), 2U);
    EXPECT_EQ(read_file(staging() / "a" / "readme.txt"), first);
    EXPECT_EQ(read_file(staging() / "b" / "readme.txt"), second);
}

TEST_F(StagingTest, EachWorkerKeepsItsConnectionBetweenDownloads) {
    std::mutex mutex;
    std::vector<int> ports;
    TestServer server;
    server.server().set_keep_alive_max_count(100);
    server.server().Get(R"(/file(\d+)\.dat)", [&](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard guard(mutex);
            ports.push_back(request.remote_port);
        }
        response.set_content("content " + request.matches[1].str(), "application/octet-stream");
    });
    server.start();
    use_server(server);

    std::vector<FileEntry> files;
    for (int i = 0; i < 12; ++i) {
        files.push_back({"file" + std::to_string(i) + ".dat", md5_upper("content " + std::to_string(i))});
    }
    RecordingSink sink;
    EXPECT_TRUE(patcher().download_to_staging(files, patcher().cancel_event, sink).empty());
    std::lock_guard guard(mutex);
    EXPECT_EQ(ports.size(), 12U);
    const std::set<int> connections(ports.begin(), ports.end());
    EXPECT_LE(connections.size(), 3U) << "one connection per worker, reused for its next downloads";
}

TEST_F(StagingTest, InstallationCreatesFoldersReplacesFilesAndSkipsUnfinishedDownloads) {
    write_file(staging() / "eqgame.dll", "new game");
    write_file(staging() / "uifiles" / "default" / "new.xml", "new ui");
    write_file(staging() / "temp_partial.dll.part0", "half");
    write_file(game() / "eqgame.dll", "old game");

    RecordingSink sink;
    LogCapture log;
    EXPECT_TRUE(patcher().replace_game_files(sink));
    EXPECT_EQ(read_file(game() / "eqgame.dll"), "new game");
    EXPECT_EQ(read_file(game() / "uifiles" / "default" / "new.xml"), "new ui");
    EXPECT_FALSE(fs::exists(game() / "temp_partial.dll.part0"));
    EXPECT_EQ(staged_files(), std::vector<std::string>{"temp_partial.dll.part0"});
    EXPECT_TRUE(sink.errors().empty());
    EXPECT_TRUE(log.contains("INFO - Replaced " + from_fs_path(game() / "uifiles" / "default" / "new.xml") +
                             " with staged file."));

    fs::remove_all(staging());
    EXPECT_TRUE(patcher().replace_game_files(sink)) << "no staging folder: nothing to move";
}

TEST_F(StagingTest, InstallationStopsAtTheFirstFileItCannotMove) {
    // A non-empty folder where the file should go: no rename replaces it, not even as root.
    write_file(game() / "blocked.dll" / "inside.txt", "x");
    write_file(staging() / "blocked.dll", "new");
    write_file(staging() / "sub" / "later.dll", "later");

    RecordingSink sink;
    LogCapture log;
    bool later_still_staged = false;
    bool cleanup_could_run = false;
    sink.on_error = [&](const std::string&, const std::string&) {
        later_still_staged = fs::exists(staging() / "sub" / "later.dll");
        // The dialog is shown without the installation lock: a clean-up on
        // another thread (Cancel on the UI thread) gets through meanwhile.
        auto cleanup = std::async(std::launch::async, [&] { patcher().cleanup_staging_area(); });
        cleanup_could_run = cleanup.wait_for(5s) == std::future_status::ready;
    };
    EXPECT_FALSE(patcher().replace_game_files(sink));
    const auto errors = sink.errors();
    ASSERT_EQ(errors.size(), 1U);
    EXPECT_TRUE(errors[0].starts_with("Error|Failed to replace blocked.dll: ")) << errors[0];
    EXPECT_TRUE(log.contains("ERROR - " + errors[0].substr(6)));
    EXPECT_TRUE(later_still_staged);
    EXPECT_FALSE(fs::exists(game() / "sub" / "later.dll"));
    EXPECT_TRUE(cleanup_could_run);
    EXPECT_EQ(read_file(game() / "blocked.dll" / "inside.txt"), "x");
}

TEST_F(StagingTest, CleanupPausesThenRemovesTheStagingFolder) {
    set_engine_timings(EngineTimings{});
    write_file(staging() / "a" / "b.dll", "x");
    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    patcher().cleanup_staging_area();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_TRUE(log.contains("INFO - Cleaning up the staging subfolder."));
    EXPECT_TRUE(log.contains("DEBUG - Waiting for any active downloads to finish before cleanup."));
    EXPECT_TRUE(log.contains("INFO - Staging subfolder cleaned up."));

    patcher().cleanup_staging_area();
    EXPECT_TRUE(log.contains("INFO - Staging subfolder does not exist: " + patcher().staging_dir()));
}

class FirstUseTest : public StagingTest {
protected:
    void SetUp() override {
        StagingTest::SetUp();
        served_ = sandbox() / "served";
        write_file(served_ / "eqlsUIConfig.ini", "server ui");
        server_.serve_folder(served_);
        server_.server().set_logger([this](const httplib::Request&, const httplib::Response&) { ++requests_; });
        server_.start();
        use_server(server_);
        write_file(config_dir() / std::string(CSV_FILENAME), "eqlsUIConfig.ini," + md5_upper("server ui") + "\n");
    }

    fs::path served_;
    TestServer server_;
    std::atomic<int> requests_{0};
};

TEST_F(FirstUseTest, RepatchAllFetchesTheFileEvenWhenPresent) {
    write_file(game() / "eqlsUIConfig.ini", "player ui");
    settings().set("repatch_all", true);
    RecordingSink sink;
    LogCapture log;
    patcher().update_first_use_or_repatch_files(sink);
    EXPECT_EQ(read_file(staging() / "eqlsUIConfig.ini"), "server ui");
    EXPECT_EQ(read_file(game() / "eqlsUIConfig.ini"), "player ui") << "staged, not installed";
    EXPECT_EQ(sink.progress(), std::vector<double>{100.0});
    EXPECT_TRUE(log.contains("INFO - Processing file: eqlsUIConfig.ini"));
    EXPECT_TRUE(log.contains("INFO - Updating eqlsUIConfig.ini during Repatch All or first use."));
}

TEST_F(FirstUseTest, RepatchAllOffNeverFetchesIt) {
    settings().set("repatch_all", 0);
    RecordingSink sink;
    LogCapture log;
    patcher().update_first_use_or_repatch_files(sink);
    EXPECT_EQ(requests_.load(), 0);
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_TRUE(log.contains("INFO - Skipping patching of files meant for Repatch All or first use."));
}

TEST_F(FirstUseTest, FailuresAreLoggedAndTheRunGoesOn) {
    settings().set("repatch_all", 1);
    RecordingSink sink;
    {
        // No row for the file: nothing is downloaded.
        write_file(config_dir() / std::string(CSV_FILENAME), "other.ini,0\n");
        LogCapture log;
        patcher().update_first_use_or_repatch_files(sink);
        EXPECT_EQ(requests_.load(), 0);
        EXPECT_TRUE(has_message_starting(log, "ERROR - The file list has no entry for eqlsUIConfig.ini"));
    }
    {
        // A staging folder that cannot be created.
        write_file(config_dir() / std::string(CSV_FILENAME), "eqlsUIConfig.ini," + md5_upper("server ui") + "\n");
        write_file(staging(), "a file where the folder belongs");
        LogCapture log;
        patcher().update_first_use_or_repatch_files(sink);
        EXPECT_EQ(requests_.load(), 0);
        EXPECT_TRUE(has_message_starting(log, "ERROR - Failed to update eqlsUIConfig.ini: "));
    }
}

TEST(FailedList, IsWrittenLikeAListOfQuotedPaths) {
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{}, "[]"},
        {{"a.dll"}, "['a.dll']"},
        {{R"(maps\abysmal.txt)", "b c.txt"}, R"(['maps\\abysmal.txt', 'b c.txt'])"},
        {{"it's.txt"}, R"(["it's.txt"])"},
        {{R"(it's "x".txt)"}, R"(['it\'s "x".txt'])"},
    };
    for (const auto& [paths, expected] : cases) {
        EXPECT_EQ(format_path_list(paths), expected);
    }
}

}  // namespace
}  // namespace dorazo
