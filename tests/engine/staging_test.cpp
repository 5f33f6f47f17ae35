// The staging folder: its paths and temporary names, the clean-up of
// leftovers and of the folder itself, the staging of first-use files and the
// list of failed downloads, against a real loopback server and real folders.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <set>

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "app/constants.h"
#include "app/files.h"
#include "app/platform.h"
#include "app/safe_paths.h"
#include "patcher/engine_timings.h"
#include "patcher/partial_download.h"
#include "patcher/patcher.h"
#include "patcher/server_paths.h"
#include "tests/engine/staging_fixture.h"
#include "tests/support/test_support.h"

// Inside the test helpers' namespace: the tests name them directly.
namespace dorazo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ServerPaths, download_address_encodes_the_path_per_platform) {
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

TEST(ServerPaths, only_paths_strictly_below_the_base_on_both_platforms_are_safe) {
    const std::pair<std::string, bool> cases[] = {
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
        // The system calls would cut the name at the NUL: "keep.dll", "..".
        {std::string("keep.dll\0evil", 13), false},
        {std::string("..\0", 3), false},
        {std::string("maps/\0/x.txt", 12), false},
        {"tab\tin.dll", false},
        {"line\nend.dll", false},
        {"\x1F.dll", false},
        {"del\x7F.dll", true},  // a name Windows and POSIX file systems both take
        {"caf\xC3\xA9.dll", true},
    };
    for (const auto& [relative, safe] : cases) {
        EXPECT_EQ(is_safe_server_path("/games/eq", relative), safe) << printable_path(relative);
        EXPECT_EQ(is_safe_server_path(R"(C:\Games\EQ)", relative), safe) << printable_path(relative);
    }
}

// The file a listed path names below the game folder is the one the textual
// rules checked: the path with the system's rules applied, joined below.
TEST(ServerPaths, a_safe_listed_path_names_the_file_the_textual_rules_checked) {
    const Platform platform = host_platform();
    const fs::path game = normal_folder(fs::temp_directory_path() / "eq");
    const std::string game_text = from_fs_path(game);
    for (const std::string relative : {"maps/abysmal.txt", "a/./b.txt", "a//b/../c.txt", "Resources\\SlideShow\\a.mp3",
                                       "dir/", "caf\xC3\xA9.dll"}) {
        ASSERT_TRUE(is_safe_server_path(game, relative)) << relative;
        const std::string checked = normalize_path(platform, join_path(platform, game_text, relative));
        EXPECT_EQ(from_fs_path(path_below(game, relative)), checked) << relative;
    }
}

TEST(ServerPaths, log_lines_show_control_characters_of_a_refused_path) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain/path.dll", "plain/path.dll"},
        {std::string("keep.dll\0evil", 13), "keep.dll\\x00evil"},
        {"a\tb\r\n", "a\\x09b\\x0D\\x0A"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
    };
    for (const auto& [path, printable] : cases) {
        EXPECT_EQ(printable_path(path), printable);
    }
}

TEST(ServerPaths, in_flight_downloads_live_beside_the_staging_folder) {
    const fs::path config = fs::temp_directory_path() / "DodedeVoriziv";
    EXPECT_EQ(from_fs_path(incoming_dir_for(config / "staging")), from_fs_path(config / "incoming"));
}

TEST(OwnTemporaries, only_names_the_program_makes_are_recognised) {
    const fs::path made = temporary_sibling(fs::path("game") / "eqclient.ini");
    EXPECT_EQ(made.parent_path(), fs::path("game"));
    const std::string name = made.filename().string();
    EXPECT_TRUE(name.starts_with("eqclient.ini.dorazo-")) << name;
    EXPECT_TRUE(own_temporary_process(name).has_value()) << name;
    EXPECT_NE(temporary_sibling("x"), temporary_sibling("x")) << "unique per call";

    const std::pair<const char*, std::optional<unsigned long>> cases[] = {
        {"eqclient.ini.dorazo-4242-0.tmp", 4242},
        {"a.dorazo-1-17.tmp", 1},
        {"eqlog_Char_dorazo.txt.dorazo-77-3.tmp", 77},
        // A player's files, however close: never recognised.
        {"eqclient.ini.4242-0.tmp", std::nullopt},
        {".dorazo-4242-0.tmp", std::nullopt},
        {"a.dorazo-4242-0.tmp.bak", std::nullopt},
        {"a.dorazo-4242.tmp", std::nullopt},
        {"a.dorazo--0.tmp", std::nullopt},
        {"a.dorazo-42x-0.tmp", std::nullopt},
        {"a.dorazo-42-.tmp", std::nullopt},
        {"a.dorazo-1234567890-0.tmp", std::nullopt},
        {"a.DORAZO-42-0.tmp", std::nullopt},
        {"notes.tmp", std::nullopt},
    };
    for (const auto& [file_name, process] : cases) {
        EXPECT_EQ(own_temporary_process(file_name), process) << file_name;
    }
}

TEST(PartialRecord, reads_back_what_was_written_and_nothing_that_is_not_a_whole_record) {
    const PartialRecord plain{"maps/zone one.txt", "http://127.0.0.1:8000/maps/zone%20one.txt?md5=AB", "AB",
                              std::nullopt, std::nullopt, "W/\"x\"", "Tue, 01 Dec 2026 10:00:00 GMT"};
    PartialRecord keyed = plain;
    keyed.sha256 = std::string(64, 'c');
    keyed.size = 5000000000ULL;
    for (const PartialRecord& record : {plain, keyed}) {
        EXPECT_EQ(parse_partial_record(partial_record_text(record)), record);
    }
    const std::string whole = partial_record_text(plain);
    const std::string broken[] = {
        whole.substr(0, whole.size() / 2),
        "",
        "[]",
        "{\"format\": \"dorazo-partial-download\", \"version\": 2, \"path\": \"a\", \"address\": \"b\", "
        "\"md5\": \"AB\", \"etag\": \"\", \"if_range\": \"x\"}",
        "{\"format\": \"dorazo-partial-download\", \"version\": 1, \"path\": \"a\", \"address\": \"b\", "
        "\"md5\": \"AB\", \"etag\": \"\", \"if_range\": \"\"}",
        "{\"format\": \"dorazo-partial-download\", \"version\": 1, \"path\": \"a\", \"address\": \"b\", "
        "\"md5\": \"AB\", \"etag\": \"\"}",
        "{\"format\": \"dorazo-partial-download\", \"version\": 1, \"path\": 7, \"address\": \"b\", "
        "\"md5\": \"AB\", \"etag\": \"\", \"if_range\": \"x\"}",
    };
    for (const std::string& text : broken) {
        EXPECT_EQ(parse_partial_record(text), std::nullopt) << text;
    }
}

TEST(ServerPaths, partial_names_keep_the_prefix_and_name_one_file_and_version) {
    const std::string md5 = md5_upper("x");
    const std::string windows = partial_download_name(Platform::Windows, R"(maps\abysmal.txt)", md5, std::nullopt);
    EXPECT_TRUE(windows.starts_with("temp_abysmal.txt.") && windows.ends_with(".part")) << windows;
    // On Windows both separators name the same file: the same partial.
    EXPECT_EQ(windows, partial_download_name(Platform::Windows, "maps/abysmal.txt", md5, std::nullopt));
    EXPECT_TRUE(partial_download_name(Platform::Posix, R"(maps\abysmal.txt)", md5, std::nullopt)
                    .starts_with(R"(temp_maps\abysmal.txt.)"));
    // Another folder, another digest, another SHA-256, or a second download in flight: another name.
    const std::string others[] = {
        partial_download_name(Platform::Posix, "other/abysmal.txt", md5, std::nullopt),
        partial_download_name(Platform::Posix, "maps/abysmal.txt", md5_upper("y"), std::nullopt),
        partial_download_name(Platform::Posix, "maps/abysmal.txt", md5, std::string(64, 'a')),
        partial_download_name(Platform::Posix, "maps/abysmal.txt", md5, std::nullopt, 1U),
    };
    const std::set<std::string> distinct(std::begin(others), std::end(others));
    EXPECT_EQ(distinct.size(), std::size(others));
    EXPECT_EQ(distinct.count(windows), 0U);
    const std::pair<const char*, bool> names[] = {
        {"temp_abysmal.txt.part0", true}, {"temp_x.part12", true},  {"temp_abysmal.txt", false},
        {"abysmal.txt.part0", false},     {"temp_.part", false},    {"temp_x.partA", false},
    };
    for (const auto& [name, temporary] : names) {
        EXPECT_EQ(is_temporary_download_name(name), temporary) << name;
    }
}

TEST_F(StagingTest, a_run_start_removes_leftovers_and_only_the_patchers_own_temporaries) {
    const unsigned long this_process = *own_temporary_process(from_fs_path(temporary_sibling("x").filename()));
    const std::string other = std::to_string(this_process + 1);
    const std::vector<fs::path> swept = {
        game() / ("eqclient.ini.dorazo-" + other + "-0.tmp"),
        game() / "uifiles" / "default" / ("a.xml.dorazo-" + other + "-3.tmp"),
        config_dir() / ("settings.json.dorazo-" + other + "-1.tmp"),
    };
    const std::vector<fs::path> kept = {
        game() / "eqclient.ini",
        game() / "notes.4242-0.tmp",
        game() / ("backup.dorazo-" + other + "-0.tmp.txt"),
        game() / ("eqhost.txt.dorazo-" + std::to_string(this_process) + "-0.tmp"),  // still being written
        game() / ("folder.dorazo-" + other + "-0.tmp") / "inside.txt",
        config_dir() / "settings.json",
        sandbox() / "outside" / ("victim.dorazo-" + other + "-0.tmp"),
    };
    for (const auto& path : swept) {
        write_file(path, "debris");
    }
    for (const auto& path : kept) {
        write_file(path, "keep");
    }
    const bool linked = make_folder_link(game() / "linked", sandbox() / "outside");
    write_file(staging() / "eqlsUIConfig.ini", "staged by a stopped run");
    write_file(incoming() / "temp_a.dll.part0", "half");  // a partial download waits for the list too

    LogCapture log;
    patcher().clear_leftovers_of_earlier_runs();
    for (const auto& path : swept) {
        EXPECT_FALSE(fs::exists(path)) << path;
        EXPECT_TRUE(log.contains("INFO - Removed " + from_fs_path(path) + ", a temporary file left by an earlier run."));
    }
    for (const auto& path : kept) {
        EXPECT_EQ(read_file(path), "keep") << path;
    }
    EXPECT_TRUE(!linked || fs::is_symlink(game() / "linked"));
    // Staged files and partial downloads wait for the current list (the
    // run's download calls keep those it still wants).
    EXPECT_EQ(read_file(staging() / "eqlsUIConfig.ini"), "staged by a stopped run");
    EXPECT_EQ(read_file(incoming() / "temp_a.dll.part0"), "half");
}

TEST_F(StagingTest, a_failed_runs_staged_files_are_kept_when_the_current_list_wants_them_and_the_rest_go) {
    // What a run whose other download failed left behind: a large file staged
    // and verified, an older version of another file, a file the current list
    // no longer holds, and a half download.
    const std::string big(3 * 1024 * 1024, 'B');
    write_file(staging() / "big.eqg", big);
    write_file(staging() / "maps" / "zone.txt", "an older version");
    write_file(staging() / "dropped.dll", "no longer listed");
    write_file(incoming() / "temp_small.txt.part0", "hal");  // of an older patcher: never resumed
    // A partial and its record of a file the current list no longer holds.
    const fs::path dropped_partial =
        incoming() / partial_download_name(host_platform(), "gone.dll", md5_upper("gone"), std::nullopt);
    write_file(dropped_partial, "go");
    write_partial_record(dropped_partial, PartialRecord{"gone.dll", "http://127.0.0.1:1/gone.dll", md5_upper("gone"),
                                                        std::nullopt, std::nullopt, "\"v1\"", "\"v1\""});
    // The current file list, as this run downloaded it.
    fs::create_directories(config_dir());
    write_file(patcher().local_file_list_path(),
               "big.eqg," + md5_upper(big) + "\nmaps/zone.txt," + md5_upper("the current version") + "\nsmall.txt," +
                   md5_upper("small") + "\n");
    std::mutex mutex;
    std::vector<std::string> requested;
    TestServer server;
    server.server().Get(R"(/(.*))", [&](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard guard(mutex);
            requested.push_back(request.path);
        }
        const std::string body = request.path == "/big.eqg"         ? big
                                 : request.path == "/maps/zone.txt" ? "the current version"
                                                                    : "small";
        response.set_content(body, "application/octet-stream");
    });
    server.start();
    use_server(server);

    patcher().clear_leftovers_of_earlier_runs();  // the next run starts
    RecordingSink sink;
    LogCapture log;
    const std::vector<std::string> failed = patcher().download_to_staging(
        {{"big.eqg", md5_upper(big)}, {"maps/zone.txt", md5_upper("the current version")}, {"small.txt", md5_upper("small")}},
        patcher().cancel_event, sink);

    EXPECT_TRUE(failed.empty());
    std::sort(requested.begin(), requested.end());
    EXPECT_EQ(requested, (std::vector<std::string>{"/maps/zone.txt", "/small.txt"})) << "big.eqg is not fetched again";
    EXPECT_FALSE(fs::exists(incoming())) << "partials without a record, or of files no longer listed, go";
    EXPECT_EQ(staged_files(), (std::vector<std::string>{"big.eqg", "maps/zone.txt", "small.txt"}));
    EXPECT_EQ(read_file(staging() / "maps" / "zone.txt"), "the current version");
    EXPECT_EQ(sink.progress().back(), 100.0);
    EXPECT_TRUE(log.contains("INFO - Keeping big.eqg, staged by an earlier run: it matches the file list."));
    EXPECT_TRUE(log.contains("INFO - Removing dropped.dll, staged by an earlier run: the file list does not want it."));

    // Verified by this run, so installed with the rest.
    EXPECT_TRUE(patcher().replace_game_files(sink));
    EXPECT_EQ(read_file(game() / "big.eqg"), big);
    EXPECT_EQ(read_file(game() / "maps" / "zone.txt"), "the current version");
    EXPECT_FALSE(fs::exists(game() / "dropped.dll"));
}

#ifndef _WIN32
// A file-size limit on this process, as a full disk: writes past it fail
// with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        previous_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &previous_);
        rlimit limited = previous_;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &previous_);
        std::signal(SIGXFSZ, previous_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit previous_{};
    void (*previous_handler_)(int) = SIG_DFL;
};

TEST_F(StagingTest, a_write_that_fails_part_way_loses_nothing) {
    const std::string big(1024 * 1024, 'n');
    const fs::path served = sandbox() / "served";
    write_file(served / "big.bin", big);
    write_file(served / "small.dll", "small");
    TestServer server;
    server.serve_folder(served);
    server.start();
    use_server(server);
    write_file(game() / "big.bin", "old and whole");

    RecordingSink sink;
    LogCapture log;
    std::vector<std::string> failed;
    {
        const FileSizeLimit full_disk(256 * 1024);
        failed = patcher().download_to_staging({{"big.bin", md5_upper(big)}, {"small.dll", md5_upper("small")}},
                                               patcher().cancel_event, sink);
    }
    EXPECT_EQ(failed, std::vector<std::string>{"big.bin"});
    EXPECT_EQ(staged_files(), std::vector<std::string>{"small.dll"});
    EXPECT_FALSE(fs::exists(incoming())) << "no partial download left";
    EXPECT_TRUE(has_message_starting(log, "ERROR - Error downloading big.bin: "));

    // An installation across file systems copies: a copy that fails part-way
    // leaves the game file whole and nothing beside it.
    const fs::path other_file_system("/dev/shm");
    struct stat shm {}, here {};
    if (::stat(other_file_system.c_str(), &shm) != 0 || ::stat(game().c_str(), &here) != 0 ||
        shm.st_dev == here.st_dev) {
        GTEST_SKIP() << "no second file system";
    }
    const fs::path source = other_file_system / ("dorazo-test-" + std::to_string(::getpid()) + ".bin");
    write_file(source, big);
    {
        const FileSizeLimit full_disk(256 * 1024);
        EXPECT_THROW(move_replacing(source, game() / "big.bin"), std::exception);
    }
    EXPECT_EQ(read_file(game() / "big.bin"), "old and whole");
    EXPECT_EQ(read_file(source), big) << "the source stays until the copy is whole";
    fs::remove(source);
    std::vector<std::string> beside;
    for (const auto& item : fs::directory_iterator(game())) {
        beside.push_back(item.path().filename().string());
    }
    EXPECT_EQ(beside, std::vector<std::string>{"big.bin"});
}
#endif

// The clean-up waits for downloads under way to notice a cancellation; with
// none under way it does not wait at all (a pause of ten minutes would show).
TEST_F(StagingTest, cleanup_removes_the_staging_folder_without_waiting_when_no_download_is_under_way) {
    patcher().timings.cleanup_pause = std::chrono::minutes(10);
    write_file(staging() / "a" / "b.dll", "x");
    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    patcher().cleanup_staging_area();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_TRUE(log.contains("INFO - Cleaning up the staging subfolder."));
    EXPECT_TRUE(log.contains("DEBUG - Waiting for any active downloads to finish before cleanup."));
    EXPECT_TRUE(log.contains("INFO - Staging subfolder cleaned up."));

    patcher().cleanup_staging_area();
    EXPECT_TRUE(log.contains("INFO - Staging subfolder does not exist: " + from_fs_path(patcher().staging_dir())));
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

TEST_F(FirstUseTest, repatch_all_fetches_the_file_even_when_present) {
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

TEST_F(FirstUseTest, repatch_all_off_never_fetches_it) {
    settings().set("repatch_all", 0);
    RecordingSink sink;
    LogCapture log;
    patcher().update_first_use_or_repatch_files(sink);
    EXPECT_EQ(requests_.load(), 0);
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_TRUE(log.contains("INFO - Skipping patching of files meant for Repatch All or first use."));
}

TEST_F(FirstUseTest, failures_are_logged_and_the_run_goes_on) {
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

TEST(FailedList, is_written_like_a_list_of_quoted_paths) {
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
}  // namespace dorazo::test
