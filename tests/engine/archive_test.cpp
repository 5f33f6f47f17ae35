/*
 * Tests the retired-file list from its raw bytes through to the renames it drives.
 * decode_list_body and parse_retired_list are checked on their own, for charset rules and CSV
 * records. The ArchiveFiles fixture serves a list from a local test server, points the endpoints
 * at it, and runs archive_files on a game folder in the sandbox. Each test then checks both the
 * files left on disk and the captured log lines. Later tests cover the refusals, mirror fallback
 * under a release statement, and fetch failures and retries.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "app/constants.h"
#include "app/endpoints.h"
#include "app/platform.h"
#include "app/settings.h"
#include "app/release_statement.h"
#include "client/archive.h"
#include "tests/support/test_support.h"

namespace dorazo {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::read_file;
using test::write_file;

// Each case gives a body, a Content-Type header and the UTF-8 text expected. For example,
// "caf\xE9" served as text/csv becomes the two-byte UTF-8 é, while a body that is already valid
// UTF-8 is kept whatever charset is declared.
TEST(RetiredListDecoding, follows_the_declared_character_set) {
    struct Case {
        std::string body;
        std::string content_type;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"caf\xC3\xA9", "text/csv; charset=utf-8", "caf\xC3\xA9"},
        {"caf\xC3\xA9", "text/csv;charset=\"UTF-8\"", "caf\xC3\xA9"},
        {"caf\xE9", "text/csv; charset=ISO-8859-1", "caf\xC3\xA9"},
        {"caf\xE9", "text/plain; charset=latin-1", "caf\xC3\xA9"},
        {"caf\xE9", "text/csv", "caf\xC3\xA9"},  // a text type without a charset is ISO-8859-1
        // Valid UTF-8 is UTF-8, whatever the header says.
        {"caf\xC3\xA9", "text/csv", "caf\xC3\xA9"},
        {"caf\xC3\xA9", "text/csv; charset=ISO-8859-1", "caf\xC3\xA9"},
        {"caf\xC3\xA9", "text/csv; charset=us-ascii", "caf\xC3\xA9"},
        {"caf\xE9", "TEXT/CSV", "caf\xC3\xA9"},
        {"\x80 \xFF", "text/csv; format=x; charset=windows-1252", "\xE2\x82\xAC \xC3\xBF"},
        {"caf\xC3\xA9", "application/octet-stream", "caf\xC3\xA9"},  // not text, no charset: UTF-8
        {"caf\xC3\xA9", "", "caf\xC3\xA9"},
        {"plain", "text/csv; charset=us-ascii", "plain"},
        {"caf\xC3\xA9", "text/csv; charset=klingon", "caf\xC3\xA9"},  // unknown: read as UTF-8
    };
    // The header goes into the failure message so a failing row can be told apart.
    for (const auto& [body, content_type, text] : cases) {
        EXPECT_EQ(decode_list_body(body, content_type), text) << content_type;
    }
}

// A body that is invalid in the charset that applies throws instead of being guessed at. Examples
// are a lone \xE9 under UTF-8, under octet-stream (which defaults to UTF-8) and under us-ascii,
// and 0x81, which windows-1252 leaves unassigned.
TEST(RetiredListDecoding, bytes_outside_the_character_set_make_the_list_malformed) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"caf\xE9", "text/csv; charset=utf-8"},
        {"caf\xE9", "application/octet-stream"},
        {"caf\xE9", "text/csv; charset=us-ascii"},
        {"\x81", "text/csv; charset=windows-1252"},
    };
    for (const auto& [body, content_type] : cases) {
        // Only the throw matters, so the result is cast to void.
        EXPECT_THROW(static_cast<void>(decode_list_body(body, content_type)), std::runtime_error) << content_type;
    }
}

// Only the first comma-separated field of each record is kept, spaces included. LF, CRLF and lone
// CR all end a record, and a trailing line end adds none. A quoted field may hold commas and
// doubled quotes, and a line break inside the quotes is dropped, so "maps/long\nname.txt" becomes
// maps/longname.txt. An empty first field gives an empty entry.
TEST(RetiredListParsing, takes_the_first_field_of_every_record) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},
        {"a.txt\nb.txt", {"a.txt", "b.txt"}},
        {"a.txt\r\nb.txt\r\n", {"a.txt", "b.txt"}},
        {"a.txt\rb.txt\r", {"a.txt", "b.txt"}},
        {"a.txt,x,y\n", {"a.txt"}},
        {" spaced.txt ,x\n", {" spaced.txt "}},
        {"\"with, comma\",x\n\"say \"\"hi\"\"\"\n", {"with, comma", "say \"hi\""}},
        {"\"maps/long\nname.txt\",x\nnext.txt\n", {"maps/longname.txt", "next.txt"}},
        {",x\n", {""}},
    };
    for (const auto& [text, entries] : cases) {
        EXPECT_EQ(parse_retired_list(text), entries) << text;
    }
    // A blank line, even as the whole text, and an unclosed quote make the list malformed; they
    // are not skipped.
    for (const std::string malformed : {"\n", "\r\n", "a.txt\n\nb.txt\n", "\"open quote\n"}) {
        EXPECT_THROW(static_cast<void>(parse_retired_list(malformed)), std::runtime_error) << malformed;
    }
}

// Each test gets a game folder in the sandbox. arc_url_ keeps the configured list address until
// point_at or serve_list replaces it.
class ArchiveFiles : public test::SandboxedTest {
protected:
    void SetUp() override {
        SandboxedTest::SetUp();
        fs::create_directories(game());
    }

    // The retired-file list of the patch server at `base_url` (ending in "/").
    void point_at(const std::string& base_url) {
        // Only patch_download_url changes on this copy, and arc_url() is then taken from it; the
        // configured endpoints stay as they were.
        Endpoints pointed = configured_endpoints();
        pointed.patch_download_url = base_url;
        arc_url_ = pointed.arc_url();
    }

    // Serves the retired-file list with the given body and media type.
    void serve_list(std::string body, std::string content_type = "text/csv; charset=utf-8", int status = 200) {
        // The handler captures by value because it runs after this call returns. Tests pass only
        // if arc_url() of the base ends at this path.
        server_.server().Get("/davoze_zozodur.csv", [=](const httplib::Request&, httplib::Response& response) {
            response.status = status;
            response.set_content(body, content_type);
        });
        server_.start();
        point_at(server_.url("/"));
    }

    [[nodiscard]] fs::path game() const { return sandbox() / "game"; }
    [[nodiscard]] std::string dir() const { return from_fs_path(game()); }
    // Builds the path as the archiver's log lines spell it: joined and normalized for the host, so
    // expectations hold on Windows and elsewhere.
    [[nodiscard]] std::string item(const std::string& relative) const {
        return normalize_path(host_platform(), join_path(host_platform(), dir(), relative));
    }

    std::string arc_url_ = configured_endpoints().arc_url();
    test::TestServer server_;
};

// Eleven rows, four renamed. The renamed rows are old.dll, maps/gone.txt (extra fields ignored),
// the folder retired_dir, and again.txt, whose rename replaces an archive from an earlier run.
// missing.txt and the second old.dll are not found. The quoted empty row renames nothing. The four
// rows that escape the game folder or name it are skipped with a warning.
TEST_F(ArchiveFiles, renames_listed_items_and_reports_the_count) {
    write_file(game() / "old.dll", "retired");
    write_file(game() / "maps" / "gone.txt", "retired map");
    write_file(game() / "retired_dir" / "inner.txt", "inner");
    write_file(game() / "again.txt", "new retired");
    write_file(game() / "again.txt.archive", "archived last time");
    write_file(sandbox() / "outside.txt", "not ours");
    serve_list(
        "old.dll\n"
        "maps/gone.txt,ignored,fields\n"
        "retired_dir\n"
        "again.txt\n"
        "missing.txt\n"
        "old.dll\n"
        "../outside.txt\n"
        "/etc/hostname\n"
        "\"\"\n"
        ".\n"
        "maps/..\n");
    LogCapture log;
    archive_files(game(), config_dir(), arc_url_);

    EXPECT_EQ(read_file(game() / "old.dll.archive"), "retired");
    EXPECT_EQ(read_file(game() / "maps" / "gone.txt.archive"), "retired map");
    EXPECT_EQ(read_file(game() / "retired_dir.archive" / "inner.txt"), "inner");
    // The content "archived last time" is gone: the new rename overwrote the existing archive
    // file.
    EXPECT_EQ(read_file(game() / "again.txt.archive"), "new retired");
    EXPECT_FALSE(fs::exists(game() / "old.dll"));
    EXPECT_FALSE(fs::exists(game() / "retired_dir"));
    EXPECT_FALSE(fs::exists(game() / "again.txt"));
    EXPECT_EQ(read_file(sandbox() / "outside.txt"), "not ours");
    EXPECT_FALSE(fs::exists(sandbox() / "outside.txt.archive"));
    // "." and "maps/.." both resolve to the game folder itself, which is never renamed to
    // game.archive.
    EXPECT_FALSE(fs::exists(sandbox() / "game.archive"));
    // maps survives because only the file inside it was listed.
    EXPECT_TRUE(fs::exists(game() / "maps"));

    EXPECT_TRUE(log.contains("DEBUG - Fetching files to archive from the CSV."));
    EXPECT_TRUE(log.contains("DEBUG - Attempting to archive file: " + item("old.dll")));
    EXPECT_TRUE(log.contains("DEBUG - Archived " + item("old.dll") + " to " + item("old.dll") + ".archive"));
    EXPECT_TRUE(log.contains("DEBUG - File not found: " + item("missing.txt")));
    EXPECT_TRUE(log.contains("WARNING - Skipping ../outside.txt: not a path inside the game directory."));
    EXPECT_TRUE(log.contains("WARNING - Skipping /etc/hostname: not a path inside the game directory."));
    EXPECT_TRUE(log.contains("WARNING - Skipping .: not a path inside the game directory."));
    EXPECT_TRUE(log.contains("WARNING - Skipping maps/..: not a path inside the game directory."));
    const auto messages = log.messages();
    // The second old.dll row finds nothing because the first already renamed the file, so "not
    // found" is logged exactly once.
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "DEBUG - File not found: " + item("old.dll")), 1);
    // The total counts every row, including skipped and missing ones.
    EXPECT_TRUE(log.contains("INFO - Archived 4 of 11 files."));
}

TEST_F(ArchiveFiles, nothing_outside_the_game_folder_or_in_the_patchers_own_folder_is_renamed) {
    write_file(sandbox() / "outside" / "victim.txt", "not ours");
    write_file(game() / "keep.txt", "kept");
    write_file(game() / "retired.txt", "retired");
    // The test needs a folder link leading out of the game folder; where links cannot be made it
    // is skipped.
    if (!test::make_folder_link(game() / "linked", sandbox() / "outside")) {
        GTEST_SKIP() << "no symbolic links here";
    }
    using namespace std::string_literals;
    // The s suffix builds a std::string so the embedded NUL bytes survive; a plain literal would
    // end at the first NUL.
    serve_list("linked/victim.txt\n"
               "keep.txt\x01\n"
               "\"keep.txt\0evil\"\n"
               "..\0\n"
               "retired.txt\n"
               "linked\n"s);
    LogCapture log;
    archive_files(game(), config_dir(), arc_url_);
    EXPECT_EQ(read_file(sandbox() / "outside" / "victim.txt"), "not ours");
    EXPECT_FALSE(fs::exists(sandbox() / "outside" / "victim.txt.archive"));
    EXPECT_EQ(read_file(game() / "keep.txt"), "kept");
    EXPECT_FALSE(fs::exists(sandbox() / "game.archive"));
    EXPECT_EQ(read_file(game() / "retired.txt.archive"), "retired");
    // The link itself lies in the game folder: renaming it moves nothing outside.
    EXPECT_TRUE(fs::is_symlink(game() / "linked.archive"));
    // A path through the link is refused. The warning names the link, the game folder and the
    // link's canonical target.
    EXPECT_TRUE(log.contains("WARNING - Skipping linked/victim.txt: the link " + from_fs_path(game() / "linked") +
                             " leads out of " + dir() + " to " + from_fs_path(fs::canonical(sandbox() / "outside")) +
                             "."));
    // The warnings show the control bytes as \x01 and \x00 escapes, not raw.
    EXPECT_TRUE(log.contains("WARNING - Skipping keep.txt\\x01: the path holds a control character."));
    EXPECT_TRUE(log.contains("WARNING - Skipping keep.txt\\x00evil: the path holds a control character."));
    EXPECT_TRUE(log.contains("WARNING - Skipping ..\\x00: the path holds a control character."));
    // Of six rows, only retired.txt and the link itself are renamed.
    EXPECT_TRUE(log.contains("INFO - Archived 2 of 6 files."));
}

TEST_F(ArchiveFiles, neither_the_game_nor_a_file_the_current_list_holds_is_ever_renamed) {
    // A retired-file list that names what the server still lists (a publish
    // gone wrong) must not take the client apart.
    write_file(game() / "eqgame.exe", "the game");
    write_file(game() / "maps" / "listed.txt", "listed again");
    write_file(game() / "retired.txt", "retired");
    fs::create_directories(config_dir());
    // The list in the configuration directory holds rows of path and uppercase MD5 matching the
    // files on disk. retired.txt.new shows that a listed name merely starting with a retired one
    // does not protect it.
    write_file(config_dir() / "viruro_rorovovu.csv",
               "maps/listed.txt," + test::md5_upper("listed again") + "\nretired.txt.new," + test::md5_upper("x") + "\n");
    // The spellings ./eqgame.exe and maps//listed.txt are skipped too, so the checks do not rest
    // on the raw text of a row.
    serve_list("eqgame.exe\n./eqgame.exe\nmaps//listed.txt\nretired.txt\n");
    LogCapture log;
    archive_files(game(), config_dir(), arc_url_);

    EXPECT_EQ(read_file(game() / "eqgame.exe"), "the game");
    EXPECT_EQ(read_file(game() / "maps" / "listed.txt"), "listed again");
    EXPECT_EQ(read_file(game() / "retired.txt.archive"), "retired");
    EXPECT_FALSE(fs::exists(game() / "eqgame.exe.archive"));
    EXPECT_TRUE(log.contains("WARNING - Skipping eqgame.exe: the game client is never archived."));
    EXPECT_TRUE(log.contains("WARNING - Skipping ./eqgame.exe: the game client is never archived."));
    EXPECT_TRUE(log.contains("WARNING - Skipping maps//listed.txt: the file list holds it."));
    EXPECT_TRUE(log.contains("INFO - Archived 1 of 4 files."));
}

TEST_F(ArchiveFiles, the_patchers_own_folder_inside_the_game_folder_is_never_renamed) {
    // A home folder used as the game folder holds the configuration directory.
    const fs::path home_game = config_dir().parent_path();
    const std::string own = from_fs_path(config_dir().filename());
    write_file(config_dir() / "settings.json", "{}");
    write_file(home_game / "retired.txt", "retired");
    // The rows name the folder, a file in it and a path below it that does not exist, then one
    // ordinary file.
    serve_list(own + "\n" + own + "/settings.json\n" + own + "/staging\nretired.txt\n");
    LogCapture log;
    archive_files(home_game, config_dir(), arc_url_);
    EXPECT_EQ(read_file(config_dir() / "settings.json"), "{}");
    EXPECT_FALSE(fs::exists(home_game / (own + ".archive")));
    EXPECT_EQ(read_file(home_game / "retired.txt.archive"), "retired");
    // The warnings name the configuration directory by its canonical path, which can differ from
    // config_dir() through links, so the expectation canonicalizes it too.
    const std::string real_own = from_fs_path(fs::canonical(config_dir()));
    EXPECT_TRUE(log.contains("WARNING - Skipping " + own + ": it is the patcher's own folder " + real_own + "."));
    EXPECT_TRUE(log.contains("WARNING - Skipping " + own + "/settings.json: it lies in the patcher's own folder " +
                             real_own + "."));
    EXPECT_TRUE(log.contains("INFO - Archived 1 of 4 files."));
}

// When the archive name is already a directory, that row fails with an ERROR and its file stays in
// place; the next row is still archived.
TEST_F(ArchiveFiles, an_archive_name_taken_by_a_directory_is_refused) {
    write_file(game() / "taken.txt", "current");
    write_file(game() / "taken.txt.archive" / "earlier.txt", "earlier archive");
    write_file(game() / "free.txt", "free");
    serve_list("taken.txt\nfree.txt\n");
    LogCapture log;
    archive_files(game(), config_dir(), arc_url_);
    EXPECT_EQ(read_file(game() / "taken.txt"), "current");
    EXPECT_EQ(read_file(game() / "taken.txt.archive" / "earlier.txt"), "earlier archive");
    EXPECT_EQ(read_file(game() / "free.txt.archive"), "free");
    EXPECT_TRUE(log.contains("ERROR - Failed to archive file taken.txt: " + item("taken.txt") +
                             ".archive already exists as a directory"));
    EXPECT_TRUE(log.contains("INFO - Archived 1 of 2 files."));
}

// The reverse case: a directory being archived replaces a plain file already at its .archive name.
TEST_F(ArchiveFiles, a_directory_replaces_an_older_archive_file) {
    write_file(game() / "ui" / "a.xml", "ui");
    write_file(game() / "ui.archive", "an older archived file");
    serve_list("ui\n");
    archive_files(game(), config_dir(), arc_url_);
    EXPECT_EQ(read_file(game() / "ui.archive" / "a.xml"), "ui");
    EXPECT_FALSE(fs::exists(game() / "ui"));
}

// The body holds Latin-1 \xE9 served as text/csv without a charset. Decoding it to UTF-8 lets it
// match the name stored on disk as UTF-8.
TEST_F(ArchiveFiles, a_latin1_list_without_charset_names_the_file_right) {
    write_file(game() / to_fs_path("caf\xC3\xA9.txt"), "accent");
    serve_list("caf\xE9.txt\n", "text/csv");
    LogCapture log;
    archive_files(game(), config_dir(), arc_url_);
    EXPECT_EQ(read_file(game() / to_fs_path("caf\xC3\xA9.txt.archive")), "accent");
    EXPECT_TRUE(log.contains("INFO - Archived 1 of 1 files."));
}

// The same name already in UTF-8, under the same header, still matches, because valid UTF-8 is
// kept as is.
TEST_F(ArchiveFiles, a_utf8_list_served_as_text_without_charset_names_the_file_right) {
    write_file(game() / to_fs_path("caf\xC3\xA9.txt"), "accent");
    serve_list("caf\xC3\xA9.txt\n", "text/csv");
    LogCapture log;
    archive_files(game(), config_dir(), arc_url_);
    EXPECT_EQ(read_file(game() / to_fs_path("caf\xC3\xA9.txt.archive")), "accent");
    EXPECT_TRUE(log.contains("INFO - Archived 1 of 1 files."));
}

// Each case serves a wrong list from a first mirror and the right list from a second. Keyed cases
// pass the ReleasedFile of the right list, so a list with another digest or size is refused.
// Unkeyed cases have no statement, so only a malformed or oversized body gets the first mirror set
// aside.
TEST_F(ArchiveFiles, a_list_one_mirror_serves_wrong_comes_from_the_next) {
    const std::string list = "old.dll\n";
    struct Case {
        const char* name;
        std::string body;
        bool keyed;
    };
    const Case cases[] = {
        {"another list than the statement names", "eqgame.exe\n", true},
        {"a longer list than the statement names", "old.dll\nmore.dll\n", true},
        {"a malformed list", "old.dll\n\nmore.dll\n", false},
        {"a list longer than any list may be", std::string(MAX_RETIRED_LIST_SIZE + 1, 'x'), false},
    };
    for (const auto& [name, body, keyed] : cases) {
        SCOPED_TRACE(name);
        write_file(game() / "old.dll", "retired");
        write_file(game() / "more.dll", "kept");
        test::TestServer wrong;
        wrong.server().Get("/davoze_zozodur.csv", [&](const httplib::Request&, httplib::Response& response) {
            response.set_content(body, "text/csv");
        });
        wrong.start();
        test::TestServer right;
        right.server().Get("/davoze_zozodur.csv", [&](const httplib::Request&, httplib::Response& response) {
            response.set_content(list, "text/csv");
        });
        right.start();
        // These are full list URLs, while the warning names the mirror by its base, url("/").
        const std::vector<std::string> addresses = {wrong.url("/davoze_zozodur.csv"), right.url("/davoze_zozodur.csv")};
        const std::optional<ReleasedFile> expected =
            keyed ? std::optional<ReleasedFile>(released_file_of(list)) : std::nullopt;

        LogCapture log;
        archive_files(game(), config_dir(), addresses, expected);
        EXPECT_EQ(read_file(game() / "old.dll.archive"), "retired");
        EXPECT_EQ(read_file(game() / "more.dll"), "kept");
        EXPECT_TRUE(log.contains("INFO - Archived 1 of 1 files."));
        const auto messages = log.messages();
        // The wrong mirror is set aside exactly once before the right one supplies the list.
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [&](const std::string& m) {
                                    return m.starts_with("WARNING - Mirror " + wrong.url("/") +
                                                         " set aside for the rest of the run: ");
                                }),
                  1);

        // Served wrong by every mirror: refused, and nothing renamed.
        fs::rename(game() / "old.dll.archive", game() / "old.dll");
        // Both addresses now name the wrong mirror, so no mirror serves an acceptable list.
        // archive_files throws and old.dll stays where it was.
        EXPECT_THROW(archive_files(game(), config_dir(), std::vector<std::string>{addresses.front(),
                                                                                  addresses.front()},
                                   expected),
                     std::runtime_error);
        EXPECT_TRUE(fs::exists(game() / "old.dll"));
        fs::remove(game() / "old.dll");
    }
}

// A quoted name broken by CRLF joins into one entry, with both \r and \n dropped.
TEST_F(ArchiveFiles, a_quoted_name_running_over_a_line_is_one_entry) {
    write_file(game() / "longname.txt", "joined");
    serve_list("\"long\r\nname.txt\",x\r\n");
    archive_files(game(), config_dir(), arc_url_);
    EXPECT_EQ(read_file(game() / "longname.txt.archive"), "joined");
}

// An empty body is a valid list with no rows, not a malformed one.
TEST_F(ArchiveFiles, empty_body_archives_nothing) {
    serve_list("");
    LogCapture log;
    archive_files(game(), config_dir(), arc_url_);
    EXPECT_TRUE(log.contains("INFO - Archived 0 of 0 files."));
}

// Unlike a fetch failure, a list that cannot be parsed throws out of archive_files before any
// rename and before the summary line. Each body gets its own server, and point_at aims arc_url_ at
// it.
TEST_F(ArchiveFiles, malformed_list_propagates_and_moves_nothing) {
    for (const std::string body : {"\n", "a.txt\n\nb.txt\n"}) {
        write_file(game() / "a.txt", "a");
        write_file(game() / "b.txt", "b");
        test::TestServer server;
        server.server().Get("/davoze_zozodur.csv", [&](const httplib::Request&, httplib::Response& response) {
            response.set_content(body, "text/csv");
        });
        server.start();
        point_at(server.url("/"));
        LogCapture log;
        EXPECT_THROW(archive_files(game(), config_dir(), arc_url_), std::runtime_error);
        EXPECT_EQ(read_file(game() / "a.txt"), "a");
        EXPECT_EQ(read_file(game() / "b.txt"), "b");
        const auto messages = log.messages();
        EXPECT_FALSE(std::any_of(messages.begin(), messages.end(),
                                 [](const std::string& m) { return m.starts_with("INFO - Archived "); }));
    }
}

// A 404 is a fetch failure. It is logged as an ERROR and treated as an empty list, so
// archive_files returns normally with a "0 of 0" summary.
TEST_F(ArchiveFiles, server_error_leaves_everything_alone) {
    write_file(game() / "a.txt", "a");
    serve_list("a.txt\n", "text/csv", 404);
    LogCapture log;
    archive_files(game(), config_dir(), arc_url_);
    EXPECT_EQ(read_file(game() / "a.txt"), "a");
    const auto messages = log.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
        return m.starts_with("ERROR - Error fetching the CSV: ");
    }));
    EXPECT_TRUE(log.contains("INFO - Archived 0 of 0 files."));
}

TEST_F(ArchiveFiles, no_server_is_a_fetch_failure) {
    // Port 1 on loopback, where the test expects nothing to be listening.
    point_at("http://127.0.0.1:1/");
    // The only place to ask is asked again (a server restarting refuses for
    // a moment), after pauses made short here.
    ListRequests requests;
    // The retry policy holds a single 1 ms pause. The second member is a callable handed each
    // pause, and here it returns true.
    requests.patience = RequestPatience{std::make_shared<RetryPolicy>(
                                            std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1)},
                                            std::chrono::seconds(1), 1),
                                        [](std::chrono::milliseconds) { return true; }};
    LogCapture log;
    // A failed fetch yields an empty list, not an exception.
    EXPECT_TRUE(load_files_to_archive_from_csv({arc_url_}, std::nullopt, requests).empty());
    archive_files(game(), config_dir(), {arc_url_}, std::nullopt, requests);
    EXPECT_TRUE(log.contains("INFO - Archived 0 of 0 files."));
    const auto messages = log.messages();
    // Each of the two calls retries once, so "attempt 2" appears twice.
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [&](const std::string& m) {
                                return m.starts_with("WARNING - Retrying the retired-file list " + arc_url_ +
                                                     ", attempt 2, in ");
                            }),
              2);
}

// The first request gets a 503 and the second the list. asked ending at 2 shows one retry under
// archive_files' default requests and no further request.
TEST_F(ArchiveFiles, a_busy_server_is_asked_again_for_the_list) {
    write_file(game() / "old.dll", "retired");
    std::atomic<int> asked{0};
    server_.server().Get("/davoze_zozodur.csv", [&](const httplib::Request&, httplib::Response& response) {
        if (asked.fetch_add(1) == 0) {
            response.status = 503;
            return;
        }
        response.set_content("old.dll\n", "text/csv; charset=utf-8");
    });
    server_.start();
    point_at(server_.url("/"));
    LogCapture log;
    archive_files(game(), config_dir(), arc_url_);
    EXPECT_TRUE(fs::exists(game() / "old.dll.archive"));
    EXPECT_EQ(asked.load(), 2);
    EXPECT_TRUE(log.contains("INFO - Archived 1 of 1 files."));
}

// The served list is old.dll. Three statements are tried against it: one for another list, one
// with the right SHA-256 but a size one too large, and the right one. Only the last renames
// anything, so both digest and size are checked.
TEST_F(ArchiveFiles, with_a_release_statement_only_the_list_it_names_renames_anything) {
    const std::string list = "old.dll\n";
    serve_list(list);
    for (const auto& [name, expected, renamed] : std::vector<std::tuple<std::string, ReleasedFile, bool>>{
             {"another list", released_file_of("eqgame.exe\n"), false},
             {"the list with another size", ReleasedFile{released_file_of(list).sha256, list.size() + 1}, false},
             {"the list the statement names", released_file_of(list), true},
         }) {
        SCOPED_TRACE(name);
        write_file(game() / "old.dll", "retired");
        if (renamed) {
            archive_files(game(), config_dir(), arc_url_, expected);
        } else {
            try {
                archive_files(game(), config_dir(), arc_url_, expected);
                ADD_FAILURE() << "a list the statement does not name was taken";
            } catch (const std::runtime_error& error) {
                // The refusal's message must name the release statement.
                EXPECT_NE(std::string(error.what()).find("not the one the release statement names"),
                          std::string::npos)
                    << error.what();
            }
        }
        // The rename happened exactly when the statement matched.
        EXPECT_EQ(fs::exists(game() / "old.dll.archive"), renamed);
        EXPECT_EQ(fs::exists(game() / "old.dll"), !renamed);
    }
}

}  // namespace
}  // namespace dorazo
