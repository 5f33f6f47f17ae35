// The server's file list: its download, the comparison of a client folder
// against it, and the lookup of one digest.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/constants.h"
#include "app/platform.h"
#include "app/settings.h"
#include "app/signature.h"
#include "patcher/digest_cache.h"
#include "patcher/file_identity.h"
#include "patcher/patcher.h"
#include "tests/engine/file_list_fixture.h"
#include "tests/support/signed_release.h"
#include "tests/support/test_support.h"

namespace dorazo {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::md5_lower;
using test::md5_upper;
using test::read_file;
using test::RecordingSink;
using test::TestServer;
using test::write_file;
using test::FileListTest;
using test::files_in;
using test::paths_of;


// The client fetches /moved.csv, is redirected to /list.csv, and must store the body byte for byte
// (quotes, backslashes and CRLF endings included) in a config folder that does not exist yet.
TEST_F(FileListTest, download_saves_the_bytes_unchanged_and_follows_redirects) {
    const std::string list = "a.dll,\"ABC\"\r\nmaps\\b.txt,def\r\n";
    TestServer server;
    server.server().Get("/list.csv", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(list, "text/csv");
    });
    server.server().Get("/moved.csv", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/list.csv");
    });
    server.start();

    LogCapture log;
    // This guarantees that the "does not exist. Creating it." log line checked below can be
    // reached.
    ASSERT_FALSE(fs::exists(config_dir()));
    EXPECT_TRUE(patcher(server.url("/moved.csv")).get_latest_file_list());
    EXPECT_EQ(read_file(local_list()), list);
    // The list must be the only file left in the config folder after the download, with nothing
    // else beside it.
    EXPECT_EQ(files_in(config_dir()), std::vector<std::string>{std::string(CSV_FILENAME)}) << "no temporary left";

    const std::string directory = from_fs_path(config_dir());
    const std::string local = from_fs_path(local_list());
    EXPECT_TRUE(log.contains("DEBUG - Attempting to download the file list from " + server.url("/moved.csv")));
    EXPECT_TRUE(log.contains("DEBUG - Directory " + directory + " does not exist. Creating it."));
    EXPECT_TRUE(log.contains("DEBUG - Successfully saved the CSV to " + local));
    EXPECT_TRUE(log.contains("INFO - Downloaded and saved the file list to " + local + "."));
}

// Two failures are tried, an HTTP 404 and a body cut short. In each, the list written before the
// run must stay as it was, with no other file beside it.
TEST_F(FileListTest, failed_download_keeps_the_earlier_copy) {
    TestServer server;
    server.server().Get("/missing.csv", [](const httplib::Request&, httplib::Response& response) {
        response.status = 404;
        response.set_content("not here", "text/plain");
    });
    // The connection drops after part of the body.
    server.server().Get("/dropped.csv", [](const httplib::Request&, httplib::Response& response) {
        // The provider announces 100000 bytes but writes only 5000 on the first call. Returning
        // false at any later offset ends the response, so the client receives a short body.
        response.set_content_provider(100000, "text/csv", [](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset > 0) {
                return false;
            }
            const std::string part(5000, 'x');
            sink.write(part.data(), part.size());
            return true;
        });
    });
    server.start();
    write_file(local_list(), "earlier,copy\n");

    for (const char* path : {"/missing.csv", "/dropped.csv"}) {
        LogCapture log;
        // Each path gets its own Settings and Patcher, because the fixture's patcher() keeps the
        // URL of its first call.
        Settings own_settings(default_settings(from_fs_path(game())));
        Patcher own(game(), own_settings, server.url(path), config_dir());
        EXPECT_FALSE(own.get_latest_file_list()) << path;
        EXPECT_EQ(read_file(local_list()), "earlier,copy\n") << path;
        EXPECT_EQ(files_in(config_dir()), std::vector<std::string>{std::string(CSV_FILENAME)}) << path;
        // The config folder already holds the earlier copy, so this is the directory log line
        // expected here.
        EXPECT_TRUE(log.contains("DEBUG - Directory " + from_fs_path(config_dir()) + " already exists."));
        const auto messages = log.messages();
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
            return m.rfind("ERROR - Failed to download the latest file list: ", 0) == 0;
        })) << path;
    }
}

// A client folder with verified, changed, missing, exempt, skipped and
// refused rows.
class CheckFileStatusTest : public FileListTest {
protected:
    // The files are placed so that each row below has a known outcome. outside.dll exists beside
    // the game folder, so the refusal of ../outside.dll cannot be mistaken for a missing file.
    void SetUp() override {
        FileListTest::SetUp();
        write_file(game() / "present.dll", "present");
        write_file(game() / "changed.dll", "old");
        write_file(game() / "eqhost.txt", "host");
        write_file(game() / "uifiles" / "eqlsUIConfig.ini", "ui");
        write_file(game() / "padded.dll", "pad");
        fs::create_directories(game() / "sub");
        write_file(game() / "with,comma.txt", "c");
        write_file(game() / "three.dll", "t");
        write_file(sandbox() / "outside.dll", "outside");
        const std::string list =
            "present.dll," + md5_lower("present") + "\r\n" +        // verified, digest in lowercase
            "changed.dll," + md5_upper("new") + "\r\n" +            // changed
            "missing.dll," + md5_upper("x") + "\r\n" +              // missing
            "eqhost.txt," + md5_upper("other") + "\r\n" +           // exempt: not hashed
            "backup/eqclient.ini," + md5_upper("y") + "\r\n" +      // exempt name, but missing first
            "maps/abysmal.txt," + md5_upper("m") + "\r\n" +         // maps: skipped unless Repatch All
            "uifiles/MyMaps.xml," + md5_upper("mm") + "\r\n" +      // "maps" in any case, anywhere
            "eqlsUIConfig.ini," + md5_upper("e") + "\r\n" +         // first use only: always skipped
            "uifiles/eqlsUIConfig.ini," + md5_upper("ui") + "\r\n" +  // an ordinary row
            "../outside.dll," + md5_upper("outside") + "\r\n" +     // leads out: refused
            "/etc/passwd," + md5_upper("p") + "\r\n" +              // absolute: refused
            "," + md5_upper("") + "\r\n" +                          // empty path: the game folder itself
            "C:\\Windows\\x.dll," + md5_upper("w") + "\r\n" +       // absolute on Windows: refused everywhere
            "  padded.dll  , " + md5_upper("pad") + "\r\n" +        // path trimmed, digest not
            "sub," + md5_upper("z") + "\r\n" +                      // a folder cannot be hashed
            "\"with,comma.txt\"," + md5_upper("c") + "\r\n" +       // quoted field
            "three.dll," + md5_upper("t") + ",extra\r\n";           // extra fields ignored
        write_file(local_list(), list);
    }
};

// The check runs with repatch_all given as 0, false, 1 and true, and the numeric and boolean forms
// must behave alike. When it is on, the two map rows are compared too and, being absent, are
// reported missing.
TEST_F(CheckFileStatusTest, sorts_rows_into_missing_and_changed_with_progress_and_log) {
    struct Case {
        SettingsMap repatch_all;
        std::vector<std::string> missing;
        std::size_t valid;
        std::size_t skipped;
    };
    const std::vector<std::string> always_missing = {"missing.dll", "backup/eqclient.ini"};
    const std::vector<std::string> with_maps = {"missing.dll", "backup/eqclient.ini", "maps/abysmal.txt",
                                                "uifiles/MyMaps.xml"};
    const Case cases[] = {
        {0, always_missing, 10, 8},
        {false, always_missing, 10, 8},
        {1, with_maps, 12, 6},
        {true, with_maps, 12, 6},
    };
    for (const auto& [repatch_all, missing, valid, skipped] : cases) {
        SCOPED_TRACE(repatch_all.dump());
        settings().set("repatch_all", repatch_all);
        RecordingSink sink;
        LogCapture log;
        // The same fixture list is checked in every case; only the setting changes between
        // iterations.
        const FileStatus status = patcher().check_file_status(sink);

        EXPECT_EQ(paths_of(status.missing), missing);
        // The missing entry carries the digest as the list wrote it, here md5_upper of "x".
        EXPECT_EQ(status.missing.front().expected_hash, md5_upper("x"));
        // padded.dll keeps the space before its digest because only paths are trimmed, so its
        // digest never matches. "sub" is a folder and cannot be hashed. Both land in changed
        // beside changed.dll.
        const std::vector<FileEntry> changed = {{"changed.dll", md5_upper("new")},
                                                {"padded.dll", " " + md5_upper("pad")},
                                                {"sub", md5_upper("z")}};
        EXPECT_EQ(status.changed, changed);

        // Progress is reported once as 0 before any file, then once per compared file. With valid
        // 10 this gives 0, 10, 20, … 100, eleven values in all.
        std::vector<double> expected_progress = {0.0};
        for (std::size_t done = 1; done <= valid; ++done) {
            expected_progress.push_back(static_cast<double>(done) / static_cast<double>(valid) * 100.0);
        }
        const auto progress = sink.progress();
        ASSERT_EQ(progress.size(), expected_progress.size());
        for (std::size_t i = 0; i < progress.size(); ++i) {
            EXPECT_DOUBLE_EQ(progress[i], expected_progress[i]) << i;
        }

        // The expected "Checking file" lines start from the normalised game folder plus the host
        // separator, not from the row as written.
        const std::string game_prefix = game_text() + preferred_separator(host_platform());  // the local path is normalised
        for (const std::string& line : std::vector<std::string>{
                 "INFO - Total valid files to process (excluding skipped): " + std::to_string(valid),
                 "DEBUG - Checking file: " + game_prefix + "present.dll",
                 "DEBUG - File verified: present.dll",
                 "DEBUG - File changed: changed.dll",
                 "DEBUG - File missing: missing.dll",
                 "DEBUG - File exempt from checking: eqhost.txt",
                 "DEBUG - File missing: backup/eqclient.ini",
                 "DEBUG - Skipping file eqlsUIConfig.ini (first-use/repatch or maps).",
                 "WARNING - Skipping file ../outside.dll: the path is absolute or leads out of the game directory.",
                 "WARNING - Skipping file /etc/passwd: the path is absolute or leads out of the game directory.",
                 "DEBUG - 4 of " + std::to_string(valid) + " files validated, " + std::to_string(skipped) +
                     " files skipped.",
             }) {
            EXPECT_TRUE(log.contains(line)) << line;
        }
        const auto messages = log.messages();
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [](const std::string& m) { return m.find("outside.dll") != std::string::npos; }),
                  3)
            << "refused in both passes, never checked: two warnings and the Checking line";
        // The same setting comparison the patcher uses decides the case, so false/0 and true/1 are
        // counted alike.
        const bool maps_compared = setting_equals(repatch_all, 1);
        EXPECT_EQ(std::count(messages.begin(), messages.end(), "DEBUG - File missing: maps/abysmal.txt"),
                  maps_compared ? 1 : 0);
        // With maps skipped, MyMaps.xml is never compared and is not reported missing; its skip
        // message appears once in each pass.
        EXPECT_EQ(std::count(messages.begin(), messages.end(),
                             "DEBUG - Skipping file uifiles/MyMaps.xml (first-use/repatch or maps)."),
                  maps_compared ? 0 : 2)
            << "logged in both passes";
    }
}

// Rows are refused for an embedded control character and for a path through a folder link that
// ends outside the game folder. In the second half, rows are refused for lying in the patcher's
// own config folder. Each time, keep.dll is the only row compared.
TEST_F(FileListTest, rows_that_would_act_outside_the_game_folder_or_on_the_patchers_own_files_are_refused) {
    write_file(sandbox() / "outside" / "victim.dll", "not ours");
    write_file(game() / "keep.dll", "keep");
    // The link may not be creatable on every system. When it is not, the link rows are left out
    // and their warnings are not checked.
    const bool linked = test::make_folder_link(game() / "linked", sandbox() / "outside");
    using namespace std::string_literals;
    // The "s literal keeps the embedded NUL, so the quoted path really holds a zero byte after
    // keep.dll.
    std::string list = "keep.dll," + md5_upper("keep") + "\n" + "\"keep.dll\0evil\","s + md5_upper("evil") + "\n" +
                       "tab\tname.dll," + md5_upper("t") + "\n";
    if (linked) {
        list += "linked/victim.dll," + md5_upper("other") + "\n" + "linked/new.dll," + md5_upper("new") + "\n";
    }
    write_file(local_list(), list);
    RecordingSink sink;
    LogCapture log;
    const FileStatus status = patcher().check_file_status(sink);
    EXPECT_TRUE(status.missing.empty()) << paths_of(status.missing).size();
    EXPECT_TRUE(status.changed.empty()) << paths_of(status.changed).size();
    EXPECT_TRUE(log.contains("INFO - Total valid files to process (excluding skipped): 1"));
    // Control characters appear in the log as \x and two hex digits: NUL as \x00, tab as \x09.
    EXPECT_TRUE(log.contains("WARNING - Skipping file keep.dll\\x00evil: the path holds a control character."));
    EXPECT_TRUE(log.contains("WARNING - Skipping file tab\\x09name.dll: the path holds a control character."));
    if (linked) {
        // The warning names the link, the normalised game folder and the real target found through
        // canonical.
        const std::string link = "the link " + from_fs_path(game() / "linked") + " leads out of " +
                                 normalize_path(host_platform(), from_fs_path(game())) + " to " +
                                 from_fs_path(fs::canonical(sandbox() / "outside"));
        EXPECT_TRUE(log.contains("WARNING - Skipping file linked/victim.dll: " + link + "."));
        EXPECT_TRUE(log.contains("WARNING - Skipping file linked/new.dll: " + link + "."));
    }

    // A home folder used as the game folder holds the patcher's own folder.
    const std::string own = from_fs_path(config_dir().filename());
    write_file(config_dir() / "settings.json", "{}");
    // The rows name the settings file, the list itself, a file under staging, and the config
    // folder itself, each reached through the folder's own name relative to its parent.
    write_file(local_list(), own + "/settings.json," + md5_upper("x") + "\n" + own + "/" +
                                 std::string(CSV_FILENAME) + "," + md5_upper("x") + "\n" + own +
                                 "/staging/a.dll," + md5_upper("x") + "\n" + own + "," + md5_upper("x") + "\n" +
                                 "keep.dll," + md5_upper("keep") + "\n");
    write_file(config_dir().parent_path() / "keep.dll", "keep");
    // The config folder's parent serves as the game folder here, so the rows above point inside
    // the config folder.
    Patcher in_home(from_fs_path(config_dir().parent_path()), settings(), "http://127.0.0.1:9/x.csv", config_dir());
    LogCapture home_log;
    const FileStatus home_status = in_home.check_file_status(sink);
    EXPECT_TRUE(home_status.missing.empty());
    EXPECT_TRUE(home_status.changed.empty());
    // The warnings give the canonical path of the config folder, not the path the Patcher was
    // given.
    const std::string real_own = from_fs_path(fs::canonical(config_dir()));
    EXPECT_TRUE(home_log.contains("WARNING - Skipping file " + own + "/settings.json: it lies in the patcher's own folder " +
                                  real_own + "."));
    EXPECT_TRUE(home_log.contains("WARNING - Skipping file " + own + "/staging/a.dll: it lies in the patcher's own folder " +
                                  real_own + "."));
    EXPECT_TRUE(home_log.contains("WARNING - Skipping file " + own + ": it is the patcher's own folder " + real_own + "."));
    // Again only keep.dll, written into the parent just above, is compared.
    EXPECT_TRUE(home_log.contains("INFO - Total valid files to process (excluding skipped): 1"));
}

// Two rows for one file would both be fetched, and whichever download
// finished last would be installed: such a list is refused whole, before
// anything is hashed, naming both rows. Names compare as the running system
// compares them.
TEST_F(FileListTest, a_list_with_two_rows_for_one_file_is_refused_naming_both) {
    // Case and separator folding follow the host: on Windows, names that differ only in letter
    // case or slash direction collide.
    const bool windows = host_platform() == Platform::Windows;
    struct Case {
        std::vector<std::string> paths;
        std::optional<std::string> refusal;  // nullopt: the list is taken
    };
    // Each colliding pair differs only in spelling: a doubled slash, a "./" prefix, a detour
    // through "a/..", or an exact repeat.
    const Case cases[] = {
        {{"sub//a.txt", "b.dll", "sub/a.txt"}, "rows 1 (sub//a.txt) and 3 (sub/a.txt)"},
        {{"./x.dll", "x.dll"}, "rows 1 (./x.dll) and 2 (x.dll)"},
        {{"x.dll", "a/../x.dll"}, "rows 1 (x.dll) and 2 (a/../x.dll)"},
        {{"x.dll", "x.dll"}, "rows 1 (x.dll) and 2 (x.dll)"},
        // Rows that are skipped now still name their file: a map while
        // Repatch All is off, the first-use file.
        {{"maps/zone.txt", "maps/./zone.txt"}, "rows 1 (maps/zone.txt) and 2 (maps/./zone.txt)"},
        {{"eqlsUIConfig.ini", "./eqlsUIConfig.ini"}, "rows 1 (eqlsUIConfig.ini) and 2 (./eqlsUIConfig.ini)"},
        // One file on Windows, two elsewhere.
        {{"EQGAME.EXE", "eqgame.exe"},
         windows ? std::optional<std::string>("rows 1 (EQGAME.EXE) and 2 (eqgame.exe)") : std::nullopt},
        {{"sub\\a.txt", "Sub/A.txt"},
         windows ? std::optional<std::string>("rows 1 (sub\\a.txt) and 2 (Sub/A.txt)") : std::nullopt},
        {{"sub/a.txt", "sub/b.txt", "a.txt"}, std::nullopt},
    };
    // With Repatch All off, the map rows of the fifth case are skipped. This shows that duplicates
    // are caught even among rows that will not be compared.
    settings().set("repatch_all", 0);
    for (const auto& [paths, refusal] : cases) {
        SCOPED_TRACE(paths.front() + " " + paths.back());
        std::string list;
        for (const std::string& path : paths) {
            // Each row's digest is the MD5 of its own path text, so two colliding rows never share
            // a digest and the refusal rests on the paths alone.
            list += path + "," + md5_upper(path) + "\r\n";
        }
        write_file(local_list(), list);
        RecordingSink sink;
        LogCapture log;
        const FileStatus status = patcher().check_file_status(sink);
        // A list with no collision must not fail; whether its rows are missing is not checked
        // here.
        if (!refusal) {
            EXPECT_FALSE(status.failure.has_value()) << status.failure.value_or("");
            continue;
        }
        const std::string failure = "Failed to check file status: " + *refusal +
                                    " of the file list name the same file, so the list is refused";
        EXPECT_EQ(status.failure, failure);
        EXPECT_TRUE(status.missing.empty() && status.changed.empty());
        EXPECT_TRUE(log.contains("ERROR - " + failure));
        EXPECT_TRUE(sink.progress().empty()) << "refused before the comparison starts";
    }
}

// Every row here is skipped: a map with Repatch All off, the first-use file, and a path leading
// out. The count of valid files is therefore zero, and the only progress report is the initial 0.
TEST_F(FileListTest, every_row_skipped_reports_zero_once) {
    settings().set("repatch_all", 0);
    write_file(local_list(), "maps/a.txt,1\neqlsUIConfig.ini,2\n../x,3\n");
    RecordingSink sink;
    const FileStatus status = patcher().check_file_status(sink);
    EXPECT_TRUE(status.missing.empty());
    EXPECT_TRUE(status.changed.empty());
    EXPECT_FALSE(status.failure.has_value()) << "skipping every row is no failure";
    EXPECT_EQ(sink.progress(), std::vector<double>{0.0});
}

// The progress numbers show how far the checking pass got. With two valid rows, a.dll reports 50
// before b.dll fails. In the first-use case eqlsUIConfig.ini is not counted, so a.dll alone
// reaches 100 before the skipped row fails.
TEST_F(FileListTest, malformed_lists_fail_the_whole_check) {
    struct Case {
        const char* name;
        std::string list;
        std::vector<double> progress;
    };
    const Case cases[] = {
        // A blank line fails the counting pass, before progress is reset.
        {"blank line", "a.dll," + md5_upper("a") + "\n\nb.dll," + md5_upper("b") + "\n", {}},
        // A row with one field fails when the checking pass reaches it, even one that would be skipped.
        {"one field", "a.dll," + md5_upper("a") + "\nb.dll\n", {0.0, 50.0}},
        {"one field, first use", "a.dll," + md5_upper("a") + "\neqlsUIConfig.ini\n", {0.0, 100.0}},
    };
    // a.dll exists with matching content, so the row before the bad one is compared rather than
    // found missing.
    write_file(game() / "a.dll", "a");
    for (const auto& [name, list, progress] : cases) {
        SCOPED_TRACE(name);
        write_file(local_list(), list);
        RecordingSink sink;
        LogCapture log;
        const FileStatus status = patcher().check_file_status(sink);
        EXPECT_TRUE(status.missing.empty());
        EXPECT_TRUE(status.changed.empty());
        // The run must be able to tell this from a client that needs nothing.
        ASSERT_TRUE(status.failure.has_value());
        EXPECT_EQ(status.failure->rfind("Failed to check file status: ", 0), 0u) << *status.failure;
        EXPECT_EQ(sink.progress(), progress);
        const auto messages = log.messages();
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
            return m.rfind("ERROR - Failed to check file status: ", 0) == 0;
        }));
    }

    // Without any local list, the check fails and reports no progress at all.
    fs::remove(local_list());
    RecordingSink sink;
    LogCapture log;
    const FileStatus status = patcher().check_file_status(sink);
    EXPECT_TRUE(status.missing.empty() && status.changed.empty()) << "no local list";
    EXPECT_TRUE(status.failure.has_value()) << "no local list";
    EXPECT_TRUE(sink.progress().empty());
}

// A relative game folder is resolved against the working directory in effect when the check runs.
// Every case names the same game folder from a different starting point.
TEST_F(FileListTest, relative_game_directory_is_compared_as_the_folder_it_names) {
    write_file(game() / "same.dll", "same");
    write_file(game() / "old.dll", "old");
    write_file(local_list(), "same.dll," + md5_upper("same") + "\nold.dll," + md5_upper("new") + "\nnew.dll," +
                                 md5_upper("x") + "\n");
    fs::create_directories(game() / "sub");
    const fs::path saved = fs::current_path();
    // From game, "." names it; from the sandbox, "game" and "./game/../game/" do; from game/sub,
    // ".." does.
    const std::pair<fs::path, std::string> cases[] = {
        {game(), "."},
        {sandbox(), "game"},
        {sandbox(), "./game/../game/"},
        {game() / "sub", ".."},
    };
    for (const auto& [working_directory, directory] : cases) {
        SCOPED_TRACE(directory);
        // The working directory is shared by the whole process, so it is restored straight after
        // the check; every case then starts from the saved directory, and later tests are
        // unaffected.
        fs::current_path(working_directory);
        // The fixture's single Patcher is pointed at each case's relative folder in turn.
        patcher().set_everquest_dir(directory);
        RecordingSink sink;
        LogCapture log;
        const FileStatus status = patcher().check_file_status(sink);
        fs::current_path(saved);
        EXPECT_FALSE(status.failure.has_value());
        EXPECT_EQ(paths_of(status.missing), std::vector<std::string>{"new.dll"});
        EXPECT_EQ(paths_of(status.changed), std::vector<std::string>{"old.dll"});
        // All three rows are counted each time: same.dll verifies, old.dll is changed, new.dll is
        // absent.
        EXPECT_TRUE(log.contains("INFO - Total valid files to process (excluding skipped): 3"));
    }
}

// The lookup scans the list from the top. "short" (one field) and the blank line are passed over,
// the padded path is trimmed and matches, and its digest abcdef comes back uppercased; the later
// 000 row is never reached.
TEST_F(FileListTest, expected_hash_is_the_first_matching_row_uppercased) {
    write_file(local_list(), "short\n\n  eqlsUIConfig.ini ,abcdef\neqlsUIConfig.ini,000\nother.txt,1\n");
    EXPECT_EQ(patcher().get_expected_hash("eqlsUIConfig.ini"), "ABCDEF");
    EXPECT_EQ(patcher().get_expected_hash("short"), std::nullopt) << "rows with one field are passed over";
    EXPECT_EQ(patcher().get_expected_hash("nothing.txt"), std::nullopt);

    // With the list gone, the lookup returns nullopt and logs an ERROR line.
    fs::remove(local_list());
    LogCapture log;
    EXPECT_EQ(patcher().get_expected_hash("eqlsUIConfig.ini"), std::nullopt);
    const auto messages = log.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.rfind("ERROR - ", 0) == 0; }));
}

// With a public key set, a downloaded list is kept only when a release statement signed by that
// key names exactly that list. Otherwise the earlier local list stays and an error mentioning the
// release statement is logged.
TEST_F(FileListTest, a_build_with_a_key_keeps_only_the_list_the_signed_release_statement_names) {
    const SigningKey key = SigningKey::generate();
    const SigningKey other_key = SigningKey::generate();
    const std::string previous = "a.dll,00000000000000000000000000000000\r\n";
    const std::string list = "a.dll,0123456789ABCDEF0123456789ABCDEF\r\neqgame.exe,FEDCBA9876543210FEDCBA9876543210\r\n";
    std::string one_digest_changed = list;
    // Index 6 is the first digit of a.dll's digest, just past "a.dll,", so the list changes in one
    // character only.
    one_digest_changed[6] = '9';
    // This builds a statement naming the given list, with every other part left empty or default.
    const auto statement_of = [](const std::string& named_list) {
        return test::statement_text(named_list, "", [](const std::string&) { return std::string(); }, test::Release{});
    };
    const std::string statement = statement_of(list);
    struct Case {
        std::string name;
        std::string served_list;
        std::optional<std::string> served_statement;  // nullopt: 404
        std::string signature;
        bool accepted;
    };
    // Only the first case pairs the served list with a statement over it and a full signature by
    // the expected key; every other case breaks exactly one of these.
    const std::vector<Case> cases = {
        {"the list the statement names", list, statement, key.sign(statement), true},
        {"one digest changed", one_digest_changed, statement, key.sign(statement), false},
        {"a row added", list + "evil.exe,FEDCBA9876543210FEDCBA9876543210\r\n", statement, key.sign(statement), false},
        {"the statement of the previous list", list, statement_of(previous), key.sign(statement_of(previous)), false},
        {"a truncated signature", list, statement, key.sign(statement).substr(0, 40), false},
        {"no statement", list, std::nullopt, key.sign(statement), false},
        {"signed by another key", list, statement, other_key.sign(statement), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestServer server;
        server.server().Get("/viruro_rorovovu.csv", [&](const httplib::Request&, httplib::Response& response) {
            response.set_content(c.served_list, "text/csv");
        });
        server.server().Get("/dorazo_release.json", [&](const httplib::Request&, httplib::Response& response) {
            if (c.served_statement) {
                response.set_content(*c.served_statement, "application/json");
            } else {
                response.status = 404;
            }
        });
        server.server().Get("/dorazo_release.json.sig", [&](const httplib::Request&, httplib::Response& response) {
            response.set_content(c.signature, "application/octet-stream");
        });
        server.start();
        // Each case starts from the same earlier local list and no stored release state, so one
        // case's outcome cannot carry into the next.
        write_file(local_list(), previous);
        fs::remove(config_dir() / "release_state.json");

        LogCapture log;
        Settings own_settings(default_settings(from_fs_path(game())));
        const std::string url = server.url("/viruro_rorovovu.csv");
        // A fresh Patcher per case points at this case's server, and the key is set on it
        // directly.
        Patcher own(game(), own_settings, url, config_dir());
        own.list_public_key = key.public_key();
        EXPECT_EQ(own.get_latest_file_list(), c.accepted);
        EXPECT_EQ(read_file(local_list()), c.accepted ? list : previous);
        if (!c.accepted) {
            const auto messages = log.messages();
            EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
                return m.starts_with("ERROR - Failed to download the latest file list: ") &&
                       m.find("release statement") != std::string::npos;
            }));
        }
    }
}

TEST_F(FileListTest, a_build_without_a_key_says_so_once_and_takes_the_list_as_it_is) {
    // The test build must have no embedded key for the notice checked below to appear.
    ASSERT_FALSE(built_in_list_public_keys().has_value()) << "the test build carries no key";
    TestServer server;
    server.server().Get("/list.csv", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("a.dll,ABC\r\n", "text/csv");
    });
    server.start();
    LogCapture log;
    // This is the fixture Patcher's first call in the test, so it takes this server's URL.
    Patcher& own = patcher(server.url("/list.csv"));
    EXPECT_TRUE(own.get_latest_file_list());
    EXPECT_EQ(read_file(local_list()), "a.dll,ABC\r\n");
    const auto messages = log.messages();
    // The notice must appear exactly once for the single download.
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "INFO - This build carries no list public key: file lists are not verified."),
              1);
}


// The same client compared on one thread and on many: the same log records,
// progress reports and lists, in the same order.
TEST_F(CheckFileStatusTest, hashing_on_many_threads_logs_and_reports_exactly_what_one_thread_does) {
    // Enough files of varied sizes that the threads finish out of order.
    std::string more_rows;
    // Sixty files are written, each (i*7919) mod 300000 bytes long: i=0 gives an empty file, i=1
    // gives 7919 bytes, i=40 gives 16760. Every fifth row (i=0,5,…,55, twelve rows) lists the
    // digest of "stale" and so is changed.
    for (int i = 0; i < 60; ++i) {
        const std::string name = "bulk/file" + std::to_string(i) + ".dat";
        const std::string content(static_cast<std::size_t>((i * 7919) % 300000), static_cast<char>('a' + i % 26));
        write_file(game() / name, content);
        more_rows += name + "," + md5_upper(i % 5 == 0 ? "stale" : content) + "\n";
    }
    // The bulk rows are appended after the fixture's rows, so the original rows keep their
    // positions.
    write_file(local_list(), read_file(local_list()) + more_rows);
    struct Run {
        std::vector<std::string> messages;
        std::vector<std::string> events;
        FileStatus status;
    };
    const auto run = [&](std::size_t threads) {
        // The digest cache is deleted before each run, so every run hashes every file itself
        // instead of reusing digests stored by the run before.
        fs::remove(digest_cache_path(config_dir()));
        patcher().hashing_threads = threads;
        RecordingSink sink;
        LogCapture log;
        // The status is taken first; the log records and sink events are read only after the check
        // has returned.
        Run result{{}, {}, patcher().check_file_status(sink)};
        result.messages = log.messages();
        result.events = sink.events();
        return result;
    };
    // Both settings are tried because Repatch All changes which rows are compared, and so how many
    // files are hashed.
    for (const int repatch_all : {0, 1}) {
        SCOPED_TRACE(repatch_all);
        settings().set("repatch_all", repatch_all);
        const Run one = run(1);
        EXPECT_EQ(one.status.changed.size(), 15u) << "3 rows of the client and 12 stale bulk rows";
        // The one-thread run is the reference: runs on 2 and 8 threads must match it in log text,
        // sink events and both lists, order included.
        for (const std::size_t threads : {2u, 8u}) {
            SCOPED_TRACE(threads);
            const Run many = run(threads);
            EXPECT_EQ(many.messages, one.messages);
            EXPECT_EQ(many.events, one.events);
            EXPECT_EQ(many.status.missing, one.status.missing);
            EXPECT_EQ(many.status.changed, one.status.changed);
        }
    }
}

}  // namespace
}  // namespace dorazo
