// The installation of staged downloads into the game folder: only what this
// run staged and verified, never through a link or into the patcher's own
// folder, stopping at the first file it cannot move.
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "app/files.h"
#include "app/platform.h"
#include "app/safe_paths.h"
#include "patcher/patcher.h"
#include "tests/engine/staging_fixture.h"
#include "tests/support/test_support.h"

// Inside the test helpers' namespace: the tests name them directly.
namespace dorazo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Three listed files are downloaded and verified into staging, then three more are planted there
// by hand. The installation must move only the first three into the game folder and report no
// error. The planted ones must stay staged, must not reach the game folder, and each gets a
// warning in the log.
TEST_F(StagingTest, installation_moves_only_what_this_run_staged_and_verified) {
    const fs::path served = sandbox() / "served";
    write_file(served / "eqgame.dll", "new game");
    write_file(served / "uifiles" / "default" / "new.xml", "new ui");
    // Named like an in-flight download: still an ordinary listed file.
    write_file(served / "temp_partial.dll.part0", "listed, not partial");
    TestServer server;
    server.serve_folder(served);
    server.start();
    use_server(server);
    write_file(game() / "eqgame.dll", "old game");
    // The player's own stale.dll must survive, even though a staged file of the same name is
    // planted below.
    write_file(game() / "stale.dll", "player's own");

    RecordingSink sink;
    ASSERT_TRUE(patcher()
                    .download_to_staging({{"eqgame.dll", md5_upper("new game")},
                                          {"uifiles/default/new.xml", md5_upper("new ui")},
                                          {"temp_partial.dll.part0", md5_upper("listed, not partial")}},
                                         patcher().cancel_event, sink)
                    .empty());
    // Files in the staging folder that no download of this run verified.
    write_file(staging() / "stale.dll", "staged by an earlier run");
    write_file(staging() / "uifiles" / "default" / "stale.xml", "staged by an earlier run");
    // This one is named like a partial download's temporary but was never verified, so it stays
    // staged, while the listed temp_partial.dll.part0 is installed.
    write_file(staging() / "temp_half.dll.part1", "half");

    LogCapture log;
    EXPECT_TRUE(patcher().replace_game_files(sink));
    EXPECT_EQ(read_file(game() / "eqgame.dll"), "new game");
    EXPECT_EQ(read_file(game() / "uifiles" / "default" / "new.xml"), "new ui");
    EXPECT_EQ(read_file(game() / "temp_partial.dll.part0"), "listed, not partial");
    EXPECT_EQ(read_file(game() / "stale.dll"), "player's own");
    EXPECT_FALSE(fs::exists(game() / "uifiles" / "default" / "stale.xml"));
    EXPECT_FALSE(fs::exists(game() / "temp_half.dll.part1"));
    // What this run installed has left the staging folder; the unverified files are still there,
    // named relative to it with forward slashes.
    EXPECT_EQ(staged_files(),
              (std::vector<std::string>{"stale.dll", "temp_half.dll.part1", "uifiles/default/stale.xml"}));
    EXPECT_TRUE(sink.errors().empty());
    // The log names the full game path of each installed file, but the staging path of each
    // refused one.
    EXPECT_TRUE(log.contains("INFO - Replaced " + from_fs_path(game() / "uifiles" / "default" / "new.xml") +
                             " with staged file."));
    EXPECT_TRUE(log.contains("WARNING - Not installing " + from_fs_path(staging() / "stale.dll") +
                             ": this run did not download it."));

    // The second call finds only unverified files left, so it moves nothing and still succeeds;
    // with no staging folder at all the result is success too.
    EXPECT_TRUE(patcher().replace_game_files(sink)) << "installed files are not installed twice";
    fs::remove_all(staging());
    EXPECT_TRUE(patcher().replace_game_files(sink)) << "no staging folder: nothing to move";
}

// Three listed files are named like the temporary a download of big.bin would use, and big.bin's
// transfer is paused part-way until all three have been fetched, so big.bin is still in flight
// while they are staged. All four must end up staged with their own contents and then installed
// unchanged.
TEST_F(StagingTest, in_flight_downloads_never_land_where_a_listed_path_can) {
    // Listed files named exactly like the in-flight temporary of the other
    // download, whichever worker takes it; that one is held back until they
    // have all been staged.
    const std::string big(256 * 1024, 'b');
    std::atomic<int> listed_done{0};
    TestServer server;
    // The regular expression matches temp_big.bin.part0 to part2; each request answers "listed N"
    // for its digit and counts one more finished listed download.
    server.server().Get(R"(/temp_big\.bin\.part(\d))", [&](const httplib::Request& request, httplib::Response& response) {
        response.set_content("listed " + request.matches[1].str(), "application/octet-stream");
        ++listed_done;
    });
    server.server().Get("/big.bin", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(big.size(), "application/octet-stream",
                                      [&](size_t offset, size_t, httplib::DataSink& sink) {
                                          // Pieces are at most 64 KiB: with 256 KiB the provider
                                          // is called at offsets 0, 65536, 131072 and 196608, and
                                          // each piece is 65536 bytes.
                                          const std::size_t piece = std::min<std::size_t>(64 * 1024, big.size() - offset);
                                          // After the first piece, the transfer waits in 10 ms
                                          // steps, at most 2000 of them (20 s), until the three
                                          // listed files have been served.
                                          if (offset == 64 * 1024) {
                                              for (int i = 0; i < 2000 && listed_done < 3; ++i) {
                                                  std::this_thread::sleep_for(10ms);
                                              }
                                          }
                                          return sink.write(big.data() + offset, piece);
                                      });
    });
    server.start();
    use_server(server);

    std::vector<FileEntry> files = {{"big.bin", md5_upper(big)}};
    // There is one listed file for each suffix 0, 1 and 2, so a name clashes with the big
    // download's temporary whichever of these suffixes it carries.
    for (const char* slot : {"0", "1", "2"}) {
        files.push_back({std::string("temp_big.bin.part") + slot, md5_upper(std::string("listed ") + slot)});
    }
    RecordingSink sink;
    const auto failed = patcher().download_to_staging(files, patcher().cancel_event, sink);
    // On failure the message lists the paths that failed.
    EXPECT_TRUE(failed.empty()) << format_path_list(failed);
    EXPECT_EQ(staged_files(), (std::vector<std::string>{"big.bin", "temp_big.bin.part0", "temp_big.bin.part1",
                                                        "temp_big.bin.part2"}));
    // The big file's content is whole, not mixed with a listed file of the temporary's name.
    EXPECT_EQ(read_file(staging() / "big.bin"), big);
    EXPECT_FALSE(fs::exists(incoming())) << "the folder of in-flight downloads goes once they have ended";
    EXPECT_TRUE(patcher().replace_game_files(sink));
    EXPECT_EQ(read_file(game() / "big.bin"), big);
    for (const char* slot : {"0", "1", "2"}) {
        EXPECT_EQ(read_file(game() / (std::string("temp_big.bin.part") + slot)), std::string("listed ") + slot);
    }
}

// A folder in the way of blocked.dll makes its move fail. The installation then stops, leaving
// sub/later.dll staged and out of the game folder, and reports the one error to the sink and to
// the log.
TEST_F(StagingTest, installation_stops_at_the_first_file_it_cannot_move) {
    const fs::path served = sandbox() / "served";
    write_file(served / "blocked.dll", "new");
    write_file(served / "sub" / "later.dll", "later");
    TestServer server;
    server.serve_folder(served);
    server.start();
    use_server(server);
    RecordingSink sink;
    ASSERT_TRUE(patcher()
                    .download_to_staging({{"blocked.dll", md5_upper("new")}, {"sub/later.dll", md5_upper("later")}},
                                         patcher().cancel_event, sink)
                    .empty());
    // A non-empty folder where the file should go: no rename replaces it, not even as root.
    write_file(game() / "blocked.dll" / "inside.txt", "x");

    LogCapture log;
    bool later_still_staged = false;
    bool cleanup_could_run = false;
    // The error callback runs during the failed installation. It records whether later.dll is
    // still staged, then runs cleanup_staging_area on another thread and gives it 5 s. If the
    // installation lock were still held here, the clean-up would block and the wait would time
    // out.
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
    // substr(6) drops the 6-character "Error|" prefix, so the log must carry the same message
    // after its level.
    EXPECT_TRUE(log.contains("ERROR - " + errors[0].substr(6)));
    EXPECT_TRUE(later_still_staged);
    EXPECT_FALSE(fs::exists(game() / "sub" / "later.dll"));
    EXPECT_TRUE(cleanup_could_run);
    // The folder that blocked the move keeps its contents.
    EXPECT_EQ(read_file(game() / "blocked.dll" / "inside.txt"), "x");
}

// Read-only as a client copied from a disc is (on Windows the read-only attribute).
void make_read_only(const fs::path& path) {
    // Replaces all permission bits with read for owner, group and others, so no one may write.
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::replace);
}
bool is_read_only(const fs::path& path) {
    // Only the owner's write bit decides, which is the bit make_read_only clears.
    return (fs::status(path).permissions() & fs::perms::owner_write) == fs::perms::none;
}

// A read-only game file is still replaced, and the new file is not read-only. A read-only
// neighbour in the same folder keeps its mark, even when a move onto it fails.
TEST_F(StagingTest, a_read_only_game_file_is_replaced_and_no_other_file_loses_its_read_only_mark) {
    const fs::path served = sandbox() / "served";
    write_file(served / "maps" / "abysmal.txt", "new map");
    TestServer server;
    server.serve_folder(served);
    server.start();
    use_server(server);
    write_file(game() / "maps" / "abysmal.txt", "old map");
    write_file(game() / "maps" / "other.txt", "another disc file");
    make_read_only(game() / "maps" / "abysmal.txt");
    make_read_only(game() / "maps" / "other.txt");
    RecordingSink sink;
    ASSERT_TRUE(patcher()
                    .download_to_staging({{"maps/abysmal.txt", md5_upper("new map")}}, patcher().cancel_event, sink)
                    .empty());

    EXPECT_TRUE(patcher().replace_game_files(sink));
    EXPECT_TRUE(sink.errors().empty()) << sink.errors().front();
    EXPECT_EQ(read_file(game() / "maps" / "abysmal.txt"), "new map");
    EXPECT_FALSE(is_read_only(game() / "maps" / "abysmal.txt"));
    EXPECT_TRUE(is_read_only(game() / "maps" / "other.txt")) << "only the replaced file loses the mark";

    // A move that fails leaves the file as read-only as it was.
    EXPECT_THROW(move_replacing(sandbox() / "no such file", game() / "maps" / "other.txt"), std::exception);
    EXPECT_TRUE(is_read_only(game() / "maps" / "other.txt"));
    EXPECT_EQ(read_file(game() / "maps" / "other.txt"), "another disc file");
    fs::permissions(game() / "maps" / "other.txt", fs::perms::owner_write, fs::perm_options::add);
}

#ifdef _WIN32
// While another handle holds eqgame.dll open, replacing it fails with an in-use message that tells
// the player what to do. Once the handle is closed, a second run installs the file that is still
// staged.
TEST_F(StagingTest, a_game_file_held_by_another_program_is_said_to_be_in_use_with_what_to_do) {
    const fs::path served = sandbox() / "served";
    write_file(served / "eqgame.dll", "new game");
    TestServer server;
    server.serve_folder(served);
    server.start();
    use_server(server);
    const fs::path target = game() / "eqgame.dll";
    write_file(target, "old game");
    RecordingSink sink;
    ASSERT_TRUE(
        patcher().download_to_staging({{"eqgame.dll", md5_upper("new game")}}, patcher().cancel_event, sink).empty());
    // The running game holds its file open without sharing its deletion.
    HANDLE held = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);

    LogCapture log;
    EXPECT_FALSE(patcher().replace_game_files(sink));
    // The handle is closed only after the failed call, so that call saw the file held.
    CloseHandle(held);
    const std::string message =
        "Failed to replace eqgame.dll: the file is in use. The game or another program that has eqgame.dll open "
        "is probably running: close it and patch again (the next run finishes the installation).";
    // Exactly one error, with the "Error|" prefix and the full message.
    EXPECT_EQ(sink.errors(), std::vector<std::string>{"Error|" + message});
    EXPECT_TRUE(log.contains("ERROR - " + message));
    EXPECT_EQ(read_file(target), "old game");

    // Once the program is closed, the installation finishes.
    EXPECT_TRUE(patcher().replace_game_files(sink));
    EXPECT_EQ(read_file(target), "new game");
}
#endif

// A link in the staging folder that leads outside gets that one download refused while the others
// go on. A link added to the game folder later makes the installation refuse the file below it,
// and nothing is written outside.
TEST_F(StagingTest, nothing_is_downloaded_or_installed_through_a_link_out_of_its_folder) {
    const fs::path outside = sandbox() / "outside";
    fs::create_directories(outside);
    const fs::path served = sandbox() / "served";
    write_file(served / "out" / "x.dll", "x");
    write_file(served / "linked" / "y.dll", "y");
    write_file(served / "fine.dll", "fine");
    TestServer server;
    server.serve_folder(served);
    server.start();
    use_server(server);
    // The staging subfolder out is made a link to outside before any download, so writing
    // out/x.dll through it would land outside the staging folder.
    if (!make_folder_link(staging() / "out", outside)) {
        GTEST_SKIP() << "no symbolic links here";
    }

    RecordingSink sink;
    LogCapture log;
    const auto failed = patcher().download_to_staging(
        {{"out/x.dll", md5_upper("x")}, {"linked/y.dll", md5_upper("y")}, {"fine.dll", md5_upper("fine")}},
        patcher().cancel_event, sink);
    // Only the file behind the link fails; linked/y.dll and fine.dll are staged.
    EXPECT_EQ(failed, std::vector<std::string>{"out/x.dll"});
    EXPECT_FALSE(fs::exists(outside / "x.dll"));
    EXPECT_TRUE(log.contains("WARNING - Refusing to download out/x.dll: the link " + from_fs_path(staging() / "out") +
                             " leads out of " + from_fs_path(staging()) + " to " +
                             from_fs_path(fs::canonical(outside)) + "."));

    // A link made in the game folder after the comparison: the installation refuses it.
    ASSERT_TRUE(make_folder_link(game() / "linked", outside));
    EXPECT_FALSE(patcher().replace_game_files(sink));
    // Nothing was written through the link.
    EXPECT_TRUE(fs::is_empty(outside));
    const auto errors = sink.errors();
    ASSERT_EQ(errors.size(), 1U);
    const std::string reason = "the link " + from_fs_path(game() / "linked") + " leads out of " +
                               from_fs_path(game()) + " to " + from_fs_path(fs::canonical(outside));
    // The sink names the file by its bare name, while the warning in the log gives its full path
    // under the link.
    EXPECT_EQ(errors[0], "Error|Failed to replace y.dll: " + reason);
    EXPECT_TRUE(log.contains("WARNING - Refusing to install " + from_fs_path(game() / "linked" / "y.dll") + ": " +
                             reason + "."));
}

// The game folder is the parent of the configuration directory, so a listed file under that
// directory's name would land in the patcher's own folder. The installation must refuse it and
// leave settings.json as it was.
TEST_F(StagingTest, nothing_is_installed_into_the_patchers_own_folder) {
    // A home folder used as the game folder holds the configuration directory.
    Patcher in_home(from_fs_path(config_dir().parent_path()), settings(), "http://127.0.0.1:9/x.csv", config_dir());
    // own is the configuration folder's name, so own/settings.json in the game folder is the
    // patcher's own settings file.
    const std::string own = from_fs_path(config_dir().filename());
    const fs::path served = sandbox() / "served";
    write_file(served / own / "settings.json", "{\"run_after_patch\": 0}");
    TestServer server;
    server.serve_folder(served);
    server.start();
    // The server is pointed at in_home rather than the fixture's patcher.
    use_server(server, &in_home);
    write_file(config_dir() / "settings.json", "{}");

    RecordingSink sink;
    LogCapture log;
    ASSERT_TRUE(in_home
                    .download_to_staging({{own + "/settings.json", md5_upper("{\"run_after_patch\": 0}")}},
                                         in_home.cancel_event, sink)
                    .empty());
    EXPECT_FALSE(in_home.replace_game_files(sink));
    EXPECT_EQ(read_file(config_dir() / "settings.json"), "{}");
    ASSERT_EQ(sink.errors().size(), 1U);
    // The message gives the configuration directory's canonical path.
    EXPECT_EQ(sink.errors()[0], "Error|Failed to replace settings.json: it lies in the patcher's own folder " +
                                    from_fs_path(fs::canonical(config_dir())));
}

}  // namespace
}  // namespace dorazo::test
