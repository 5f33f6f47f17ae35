// What the Windows build does differently, on real files and processes: the
// configuration folder under APPDATA, CR LF text files, backslash paths from
// the server, files that Windows holds open, the game started through
// CreateProcess. The HTTP transport cases run on every platform: libcurl and
// WinHTTP must behave alike.
#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "app/constants.h"
#include "app/endpoints.h"
#include "app/files.h"
#include "app/http_client.h"
#include "app/log.h"
#include "app/md5.h"
#include "app/native_file.h"
#include "app/platform.h"
#include "app/resources.h"
#include "app/settings.h"
#include "client/config_files.h"
#include "client/logging.h"
#include "patcher/patcher.h"
#include "tests/support/test_support.h"

namespace dorazo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LogCapture;
using test::read_file;
using test::RecordingSink;
using test::TestServer;
using test::write_file;

// ---------------------------------------------------------------------------
// Windows only.

#ifdef _WIN32
// Every line end of the text is CR LF.
bool only_crlf_line_ends(const std::string& bytes) {
    // The scan checks the byte before each line feed. A feed at index 0, or one after anything but
    // CR, fails, so "a\r\nb\n" fails at index 4. Text with no line feed at all passes.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r')) {
            return false;
        }
    }
    return true;
}

// Splits on line feed only, so a CR stays at the end of its line. A trailing feed adds no empty
// last line: "a\nb\n" gives {"a", "b"}, and empty text gives no lines.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        // With no further feed the rest of the text is taken; otherwise the span from start up to
        // the feed, without the feed itself.
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        // Jumping to the end when no feed is left stops the loop; otherwise the next line starts
        // just past the feed.
        start = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
}

// Lists only the top level of the folder, sorted so comparisons with expected lists do not depend
// on the order the directory is walked in.
std::vector<std::string> entries_of(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) {
        names.push_back(from_fs_path(item.path().filename()));
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A folder name with letters beyond ASCII and a blank, as a player's user folder may have.
const std::string WIDE_NAME = "Jos\xC3\xA9 \xCE\xA9mega";

// Goes through the wide-character CRT call so that a UTF-8 value with non-ASCII letters reaches
// the environment unchanged; to_fs_path turns both strings into wide paths. The return value is
// ignored.
void set_variable(const char* name, const std::string& utf8) {
    _wputenv_s(to_fs_path(name).c_str(), to_fs_path(utf8).c_str());
}

// The folder of the running test program; the stand-in client is built beside it.
fs::path own_folder() {
    // 32768 wide characters holds the longest extended-length path. GetModuleFileNameW returns the
    // count it copied, so the resize trims the buffer to the real path; a failing call returns 0
    // and leaves an empty path.
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return fs::path(path).parent_path();
}

// Each test gets a sandbox with an empty game folder. The Patcher is built lazily, so a test can
// change settings_ or call use_server before its first use.
class WindowsTest : public test::SandboxedTest {
protected:
    void SetUp() override {
        SandboxedTest::SetUp();
        fs::create_directories(game());
    }
    void TearDown() override {
        // The Patcher is destroyed first, so it is gone before the base class tears the sandbox
        // down.
        patcher_.reset();
        SandboxedTest::TearDown();
    }

    [[nodiscard]] fs::path game() const { return sandbox() / "game"; }
    Patcher& patcher() {
        if (!patcher_) {
            // Built from the fixture's endpoints on the first call, so a use_server made before
            // this call already applies to the Patcher.
            patcher_ = std::make_unique<Patcher>(game(), settings_, endpoints_.csv_url(), config_dir());
            patcher_->endpoints = endpoints_;
        }
        return *patcher_;
    }
    // Points the patch server's address at a loopback server.
    void use_server(const TestServer& server) {
        // Only the download address changes; the other endpoints stay as configured_endpoints()
        // gave them. An existing Patcher has its endpoints field assigned again, or it would keep
        // the old address.
        endpoints_.patch_download_url = server.url("/");
        if (patcher_) {
            patcher_->endpoints = endpoints_;
        }
    }

    Settings settings_{default_settings("C:\\unused")};

private:
    Endpoints endpoints_ = configured_endpoints();
    std::unique_ptr<Patcher> patcher_;
};

TEST_F(WindowsTest, settings_live_under_appdata_with_cr_lf_and_doubled_backslashes) {
    // The APPDATA path holds a blank and non-ASCII letters, so both the configuration folder
    // lookup and the file writes must cope with them.
    const fs::path appdata = sandbox() / to_fs_path(WIDE_NAME) / "Roaming";
    set_variable("APPDATA", from_fs_path(appdata));
    // get_config_dir reads the APPDATA value set just above, and the folder is expected directly
    // beneath it.
    const fs::path config = to_fs_path(get_config_dir());
    EXPECT_EQ(config, appdata / "DodedeVoriziv");
    fs::create_directories(appdata / "DodedeVoriziv");

    Settings settings(default_settings("C:\\Games\\EverQuest"));
    settings.set("season", "december");
    save_settings(settings, config);

    const std::string bytes = read_file(appdata / "DodedeVoriziv" / "settings.json");
    EXPECT_TRUE(only_crlf_line_ends(bytes)) << bytes;
    // The file must open with the brace and CR LF, hold the key line indented by four spaces with
    // each backslash doubled as JSON escapes it, and end in CR LF and the closing brace.
    EXPECT_EQ(bytes.substr(0, 3), "{\r\n");
    EXPECT_NE(bytes.find("\r\n    \"last_directory\": \"C:\\\\Games\\\\EverQuest\",\r\n"), std::string::npos) << bytes;
    EXPECT_EQ(bytes.substr(bytes.size() - 3), "\r\n}") << "no line end after the closing brace";

    // Loading with a different default folder shows that the saved value wins over the default
    // passed in.
    const SettingsMap loaded = load_settings(config, "D:\\elsewhere");
    EXPECT_EQ(loaded["last_directory"], "C:\\Games\\EverQuest");
    EXPECT_EQ(loaded["season"], "december");
}

TEST_F(WindowsTest, log_file_opens_in_a_configuration_folder_with_a_wide_name) {
    const fs::path appdata = sandbox() / to_fs_path(WIDE_NAME);
    set_variable("APPDATA", from_fs_path(appdata));
    // The logger is shared across the process: its level is saved and its sinks are cleared, so
    // the file opened by setup_logging is the only sink and the level it sets does not carry into
    // later tests.
    const auto saved_level = logger().level();
    logger().sinks().clear();
    setup_logging(to_fs_path(get_config_dir()), "patcher.log", "INFO");
    logger().info("Game folder: {}", WIDE_NAME);
    logger().sinks().clear();  // closes the file
    logger().set_level(saved_level);

    const std::string bytes = read_file(appdata / "DodedeVoriziv" / "patcher.log");
    EXPECT_TRUE(only_crlf_line_ends(bytes)) << bytes;
    // The message must reach the file as the same UTF-8 bytes, followed by CR LF.
    EXPECT_NE(bytes.find(" - INFO - Game folder: " + WIDE_NAME + "\r\n"), std::string::npos) << bytes;
}

TEST_F(WindowsTest, client_files_are_written_with_cr_lf) {
    const fs::path eqclient = game() / "eqclient.ini";
    configure_eqclient(eqclient, 1);
    const std::string bytes = read_file(eqclient);
    EXPECT_EQ(bytes.size(), 1304u) << "1249 characters and a CR for each of the 55 line feeds";
    EXPECT_TRUE(only_crlf_line_ends(bytes));
    // After text_from_disk has undone the CR LF ends, the text must equal the default content
    // exactly.
    EXPECT_EQ(text_from_disk(bytes), EqClientDefaults::DEFAULT_CONTENT);

    configure_eqhost(game() / "eqhost.txt", 0);
    // The host file holds the section line, CR LF and the Host line, with no line end after the
    // last line.
    EXPECT_EQ(read_file(game() / "eqhost.txt"), "[LoginServer]\r\nHost=" + std::string(DEFAULT_DORAZO_LOGIN_HOST));
}

TEST_F(WindowsTest, replacing_a_file_held_open_fails_and_keeps_the_old_content) {
    const fs::path target = game() / "eqclient.ini";
    write_file(target, "old");
    // The game or a virus scanner holding the file without delete sharing.
    HANDLE held = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // A handle that shares only reading blocks the replace, so write_file_atomically must throw
    // rather than overwrite.
    EXPECT_THROW(write_file_atomically(target, "new"), std::system_error);
    // Once the handle is closed, the same call succeeds, which shows the earlier failure came only
    // from the open handle.
    CloseHandle(held);
    EXPECT_EQ(read_file(target), "old");
    EXPECT_EQ(entries_of(game()), std::vector<std::string>{"eqclient.ini"}) << "no temporary is left behind";

    write_file_atomically(target, "new");
    EXPECT_EQ(read_file(target), "new");
    write_file(game() / "staged.ini", "staged");
    // move_replacing renames the staged file over the target, so afterwards the folder again holds
    // a single entry.
    move_replacing(game() / "staged.ini", target);
    EXPECT_EQ(read_file(target), "staged");
    EXPECT_EQ(entries_of(game()), std::vector<std::string>{"eqclient.ini"});
}

TEST_F(WindowsTest, files_past_260_characters_are_written_read_replaced_and_deleted) {
    // A game folder deep enough that its files' paths pass the old limit of 260.
    fs::path folder = game();
    // Segments are added until the folder path reaches at least 300 characters, which pushes the
    // file path past 260, as the assert below checks.
    while (from_fs_path(folder).size() < 300) {
        folder /= to_fs_path("deeper " + WIDE_NAME);
    }
    // Only the folders are made through the extended-length form. Every later call gets the plain
    // long path, so the file helpers must handle that length themselves.
    fs::create_directories(to_fs_path(extended_length_path(Platform::Windows, from_fs_path(folder))));
    const fs::path target = folder / "eqclient.ini";
    ASSERT_GT(from_fs_path(target).size(), 260U);

    write_file_atomically(target, "first");
    EXPECT_EQ(read_file_bytes(target), "first");
    // The replace is also tested at this length: a staged file is written, synced and closed
    // through NewFile, then renamed over the target.
    std::optional<NewFile> staged = NewFile::create_exclusive(folder / "staged.ini");
    ASSERT_TRUE(staged.has_value());
    staged->write_all("second");
    staged->sync_and_close();
    move_replacing(folder / "staged.ini", target);
    FileReader reader(target);
    char bytes[16] = {};
    // read_at returns the number of bytes it read. The 16-byte buffer is larger than the 6 bytes
    // of "second", so the string holds exactly what was read.
    EXPECT_EQ(std::string(bytes, reader.read_at(0, bytes, sizeof bytes)), "second");
    // The state is taken while the reader is open. Nothing touches the file after that, so
    // remove_if_unchanged is expected to delete it.
    const FileState state = reader.state();
    reader.close();
    EXPECT_EQ(remove_if_unchanged(target, state), RemovalResult::deleted);
    // The check uses the extended-length form, so the 260-character limit cannot make a file that
    // still exists look missing.
    EXPECT_FALSE(exists_quietly(to_fs_path(extended_length_path(Platform::Windows, from_fs_path(target)))));
}

TEST_F(WindowsTest, server_paths_with_backslashes_are_fetched_with_slashes_and_listed_doubled) {
    const std::string song = "Escape to Norrath";
    std::mutex mutex;
    std::vector<std::string> targets;
    TestServer server;
    // Every raw target, the path with its query, is recorded under the mutex because the server
    // may call the handler from its own threads. Only the slideshow path gets content; every other
    // path gets 404.
    server.server().Get(R"(/(.*))", [&](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard guard(mutex);
            targets.push_back(request.target);
        }
        // request.path arrives decoded, so it is compared with the plain blank, while
        // request.target keeps the %20 checked below.
        if (request.path == "/Resources/SlideShow/" + song + ".mp3") {
            response.set_content(song, "audio/mpeg");
        } else {
            response.status = 404;
        }
    });
    server.start();
    use_server(server);

    LogCapture log;
    RecordingSink sink;
    const std::vector<FileEntry> files = {
        {"Resources\\SlideShow\\" + song + ".mp3", test::md5_upper(song)},
        {"Resources\\Missing\\gone.txt", test::md5_upper("gone")},
    };
    // The keys use backslashes as the server sends them. The patcher must turn them into slash
    // paths, and gone.txt must be the only failure.
    const auto failed = patcher().download_to_staging(files, patcher().cancel_event, sink);

    EXPECT_EQ(failed, std::vector<std::string>{"Resources\\Missing\\gone.txt"});
    // The failed keys are logged as a bracketed list with each backslash doubled.
    EXPECT_TRUE(log.contains("INFO - Failed to download: ['Resources\\\\Missing\\\\gone.txt']"));
    // Sorting keeps the check independent of the order in which the requests arrive.
    std::sort(targets.begin(), targets.end());
    // Each game file is asked for with its digest as the query.
    EXPECT_EQ(targets, (std::vector<std::string>{
                           "/Resources/Missing/gone.txt?md5=" + test::md5_upper("gone"),
                           "/Resources/SlideShow/Escape%20to%20Norrath.mp3?md5=" + test::md5_upper(song)}));
    // The backslashes of the key become real subfolders under the staging folder.
    const fs::path staged = patcher().staging_dir() / "Resources" / "SlideShow" / (song + ".mp3");
    EXPECT_EQ(read_file(staged), song);
}

TEST_F(WindowsTest, rows_with_a_drive_or_leading_out_are_never_compared) {
    write_file(sandbox() / "outside.dll", "not what the list says");
    write_file(game() / "inside.dll", "inside");
    fs::create_directories(config_dir());
    // Thirty-two zeros is a digest that no file written here matches, so any of these rows that
    // did get compared would come out changed or missing.
    const std::string wrong = std::string(32, '0');
    write_file(patcher().local_file_list_path(),
               "C:\\Windows\\x.dll," + wrong + "\n" +              //
                   "..\\outside.dll," + wrong + "\n" +              //
                   "sub\\..\\..\\outside.dll," + wrong + "\n" +     //
                   "\\rooted.dll," + wrong + "\n" +                 //
                   "D:outside.dll," + wrong + "\n" +                //
                   "inside.dll," + test::md5_lower("inside") + "\n" +  //
                   "sub\\missing.dll," + wrong + "\n");

    LogCapture log;
    RecordingSink sink;
    const FileStatus status = patcher().check_file_status(sink);
    ASSERT_EQ(status.missing.size(), 1u);
    EXPECT_EQ(status.missing[0].path, "sub\\missing.dll");
    EXPECT_TRUE(status.changed.empty());
    // Two rows count: inside.dll, which matches its lowercase digest, and sub\missing.dll. The
    // five rows with a drive, a rooted path or a climb out of the game folder are skipped.
    EXPECT_TRUE(log.contains("INFO - Total valid files to process (excluding skipped): 2"));
}

TEST_F(WindowsTest, the_client_starts_in_the_game_folder_with_patchme) {
    const fs::path folder = sandbox() / to_fs_path(WIDE_NAME) / "Ever Quest";
    fs::create_directories(folder);
    fs::copy_file(own_folder() / "fake_eqgame.exe", folder / "eqgame.exe");
    Patcher launcher(folder, settings_, "http://127.0.0.1/", config_dir());

    // The patcher's own working directory is somewhere else.
    const fs::path saved_directory = fs::current_path();
    // The working directory is moved away, so the test shows that the launcher itself sets the
    // client's directory. It is restored before any assert, so a failed assert cannot leave it in
    // the sandbox.
    fs::current_path(sandbox());
    LogCapture log;
    const bool launched = launcher.run_eqgame_with_patchme();
    fs::current_path(saved_directory);
    ASSERT_TRUE(launched);
    EXPECT_TRUE(log.contains("INFO - Launched eqgame.exe with patchme."));

    const fs::path record = folder / "launch_record.txt";
    for (auto waited = 0ms; waited < 30s && !fs::exists(record); waited += 50ms) {
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(fs::exists(record)) << "the stand-in client never ran";
    const auto lines = lines_of(read_file(record));
    ASSERT_EQ(lines.size(), 2u) << read_file(record);
    // The first line is the client's working directory. It is compared with fs::equivalent because
    // the same folder may be written in another form; the second line is the argument it received.
    EXPECT_TRUE(fs::equivalent(to_fs_path(lines[0]), folder)) << lines[0];
    EXPECT_EQ(lines[1], "patchme");

    // The client may still be ending; its file can only be removed once it has.
    std::error_code busy;
    // remove with an error_code does not throw; it returns false while the file is still in use.
    // The loop retries for up to 10 s and leaves the result unchecked.
    for (auto waited = 0ms; waited < 10s && !fs::remove(folder / "eqgame.exe", busy); waited += 50ms) {
        std::this_thread::sleep_for(50ms);
    }
}

#endif  // _WIN32

// ---------------------------------------------------------------------------
// Every platform: the HTTP transport.

TEST(HttpTransport, keeps_one_connection_across_requests) {
    std::mutex mutex;
    // The client port of each request is recorded. The same port on all three requests means the
    // client reused one connection.
    std::vector<int> ports;
    TestServer server;
    server.server().Get("/x", [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard guard(mutex);
        ports.push_back(request.remote_port);
        response.set_content("x", "text/plain");
    });
    server.start();

    HttpClient client;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(client.get(server.url("/x")).body, "x");
    }
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[1], ports[0]);
    EXPECT_EQ(ports[2], ports[0]);
}

TEST(HttpTransport, sends_the_encoded_path_as_given_and_streams_large_bodies_whole) {
    // 8 << 20 is 8,388,608 bytes. The formula varies the bytes, so a lost, repeated or reordered
    // block would change the digest.
    std::string body(8 << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) {
        body[i] = static_cast<char>((i * 131) ^ (i >> 13));
    }
    std::string target;
    TestServer server;
    server.server().Get(R"(/(.*))", [&](const httplib::Request& request, httplib::Response& response) {
        target = request.target;
        response.set_content(body, "application/octet-stream");
    });
    server.start();

    HttpClient client;
    Md5 md5;
    std::size_t received = 0;
    // Each block is hashed and counted as it arrives, and the callback returns true every time.
    // Matching the whole body's digest and length shows that every byte came once and in order.
    const auto response = client.get_streamed(
        server.url("/" + percent_encode_path("Resources/SlideShow/Escape to Norrath.mp3")), [&](std::string_view block) {
            md5.update(block.data(), block.size());
            received += block.size();
            return true;
        });
    // The path was encoded before the call, so the client must send it as given and not encode %20
    // again.
    EXPECT_EQ(target, "/Resources/SlideShow/Escape%20to%20Norrath.mp3");
    EXPECT_EQ(response.content_type, "application/octet-stream");
    EXPECT_EQ(received, body.size());
    EXPECT_EQ(md5.final_hex_upper(), md5_hex_upper(body));
}

TEST(HttpTransport, redirects_are_left_alone_when_not_followed) {
    TestServer server;
    server.server().Get("/moved", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/elsewhere");
    });
    server.start();
    HttpClient client;
    HttpRequestOptions options;
    options.follow_redirects = false;
    // With following turned off, the 302 itself must come back rather than the response from
    // /elsewhere.
    EXPECT_EQ(client.get(server.url("/moved"), options).status, 302);
}

TEST(HttpTransport, a_truncated_body_fails) {
    TestServer server;
    server.server().Get("/short", [](const httplib::Request&, httplib::Response& response) {
        // 1000 bytes announced, 10 sent, then the connection drops.
        response.set_content_provider(1000, "application/octet-stream",
                                      [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          // After the first 10 bytes the provider is called again
                                          // at offset 10, and returning false aborts the response,
                                          // so only 10 of the 1000 announced bytes are ever sent.
                                          if (offset > 0) {
                                              return false;
                                          }
                                          sink.write("0123456789", 10);
                                          return true;
                                      });
    });
    server.start();
    HttpClient client;
    // The client must throw HttpError rather than hand back the short body.
    EXPECT_THROW((void)client.get(server.url("/short")), HttpError);
}

TEST(HttpTransport, the_total_time_limit_ends_a_slow_transfer) {
    TestServer server;
    server.server().Get("/slow", [](const httplib::Request&, httplib::Response& response) {
        // One byte every 100 ms: no single wait comes near the read limit.
        response.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
            // Sixty bytes at 100 ms each would take about 6 s. No single gap comes near the 5 s
            // read limit, so only the 1 s total limit can end the transfer, and the 3 s bound
            // below shows that it did.
            if (offset >= 60) {
                sink.done();
                return true;
            }
            std::this_thread::sleep_for(100ms);
            sink.write("x", 1);
            return true;
        });
    });
    server.start();
    HttpClient client;
    HttpRequestOptions options;
    options.read_timeout = 5s;
    options.total_timeout = 1s;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_THROW((void)client.get(server.url("/slow"), options), HttpError);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

}  // namespace
}  // namespace dorazo
