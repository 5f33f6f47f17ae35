// Whole patch runs against the demo patch server on 127.0.0.1, one for each
// way a run can end, checking what the player sees (messages, dialogs,
// buttons, the final message) and what is left in the game directory.
#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/files.h"
#include "app/platform.h"
#include "app/signature.h"
#include "client/config_files.h"
#include "tests/engine/demo_run_fixture.h"
#include "tests/support/signed_release.h"

namespace dorazo::test {
namespace {

using demo::DemoFile;
using Events = std::vector<std::string>;

// The sink's calls without the progress reports, which the stages own.
Events without_progress(const Events& events) {
    Events result;
    std::copy_if(events.begin(), events.end(), std::back_inserter(result),
                 [](const std::string& event) { return event.rfind("progress:", 0) != 0; });
    return result;
}

// rfind starting at position 0 can only match at the start, so this is a prefix test. An empty
// prefix matches every text.
bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// Whether `part` occurs in `events` in the same order (not necessarily next to each other).
bool in_order(const Events& events, const Events& part) {
    // Greedy subsequence search: each wanted event is looked for only after the previous match, so
    // a repeated entry in `part` needs its own later occurrence. Example: in events {a, b, a},
    // part {a, a} matches positions 0 and 2, while part {b, a, b} fails because no b follows
    // position 2. An empty part is always found.
    auto position = events.begin();
    for (const auto& wanted : part) {
        position = std::find(position, events.end(), wanted);
        if (position == events.end()) {
            return false;
        }
        // Step past the match so one event cannot satisfy two consecutive wanted entries.
        ++position;
    }
    return true;
}

// Parses the persisted settings.json rather than the in-memory settings, so a test sees what the
// run actually saved. A missing or malformed file makes the parse throw, which fails the test.
nlohmann::json saved_settings(const fs::path& config_dir) {
    return nlohmann::json::parse(read_file(config_dir / "settings.json"));
}

// Adds helpers that project the demo layout's listed files onto three digest maps with the same
// keys: the current game directory, the pristine snapshot and the server list. Any two of them can
// then be compared with one EXPECT_EQ. It also adds three predicates for the post-patch effects.
class RunTest : public DemoRunTest {
protected:
    // Each listed file's digest in the game directory ("" when missing).
    std::map<std::string, std::string> listed_digests() const {
        // Digests the whole game directory once, then keeps only the listed paths. Unlisted files
        // never enter the comparison, and a listed file absent from disk maps to an empty string
        // so it still lines up with the other maps.
        const auto now = file_digests(game_dir());
        std::map<std::string, std::string> result;
        for (const auto& file : layout().files) {
            const auto found = now.find(file.path);
            result[file.path] = found == now.end() ? "" : found->second;
        }
        return result;
    }
    // Same projection over the snapshot taken before the run. A file that was missing then also
    // maps to "", so it matches a file still missing afterwards.
    std::map<std::string, std::string> listed_pristine() const {
        std::map<std::string, std::string> result;
        for (const auto& file : layout().files) {
            const auto found = pristine().find(file.path);
            result[file.path] = found == pristine().end() ? "" : found->second;
        }
        return result;
    }
    // Takes the digests from the layout, not from disk. A game directory that equals this map
    // holds exactly what the file list names.
    std::map<std::string, std::string> listed_server() const {
        std::map<std::string, std::string> result;
        for (const auto& file : layout().files) {
            result[file.path] = file.digest;
        }
        return result;
    }
    // Both halves are needed: the .archive copy existing on its own would also hold if the retired
    // file had been copied instead of moved.
    [[nodiscard]] bool retired_file_archived() const {
        return fs::exists(game_dir() / (layout().retired_path + ".archive")) &&
               !fs::exists(game_dir() / layout().retired_path);
    }
    // True when the original chat log is gone and the first numbered part exists, which is what
    // the split step leaves behind.
    [[nodiscard]] bool chat_log_split() const {
        return !fs::exists(game_dir() / "eqlog_Demo_dorazo.txt") && fs::exists(game_dir() / "eqlog_Demo_00001.txt");
    }
    // Compares content with the halloween variant instead of only checking that clz.emt exists, so
    // a clz.emt with any other content counts as not applied.
    [[nodiscard]] bool season_applied() const {
        return fs::exists(game_dir() / "clz.emt") &&
               read_file(game_dir() / "clz.emt") == read_file(game_dir() / "clz_halloween.emt");
    }
};

TEST_F(RunTest, nothing_to_update_still_runs_the_whole_post_patch_stage) {
    // The run below therefore finds no file to download, yet the test expects every post-patch
    // message.
    bring_up_to_date();
    // Taken before the run so the test can show that a staged copy of this file never replaced the
    // player's version.
    const std::string player_first_use_file = read_file(game_dir() / "eqlsUIConfig.ini");
    LogCapture log;
    RecordingSink sink;

    // The second argument acts as the chat-log split threshold. With 1 every run here splits the
    // demo log, while with 100 the first-use test notes that its 1.5 MB log stays below 100 MB and
    // is not split.
    patcher().run_patching_process(sink, 1);

    // No validation message appears because first_use is left as the fixture set it. Only the
    // tests that erase first_use see "Validating initial game files...". With nothing to update,
    // the download and replace messages are absent too.
    EXPECT_EQ(without_progress(sink.events()),
              (Events{"disable_patch", "enable_cancel", "message:Preparing Files", "message:Cleaning Up",
                      "message:Archiving Files", "message:Splitting Logs", "enable_patch", "disable_cancel",
                      "message:Completed"}));
    EXPECT_TRUE(log.contains("INFO - No files to update. Patch process is complete."));
    // Repatch All staged the first-use file, and the clean-up deleted it unused.
    EXPECT_EQ(read_file(game_dir() / "eqlsUIConfig.ini"), player_first_use_file);
    // Staging is gone even though Repatch All put the first-use file there, as the comment above
    // states.
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_TRUE(retired_file_archived());
    EXPECT_TRUE(chat_log_split());
    EXPECT_TRUE(season_applied());
    // The client-configuration step writes eqhost.txt and eqclient.ini on this run too.
    EXPECT_TRUE(fs::exists(game_dir() / "eqhost.txt"));
    EXPECT_TRUE(fs::exists(game_dir() / "eqclient.ini"));
    EXPECT_EQ(saved_settings(config_dir()).at("season"), "halloween");
}

// A failed configuration step does not end the run early. The result is failed, the remaining
// steps still run, and the final message becomes "Completed with an error: ..." instead of
// "Completed".
TEST_F(RunTest, a_read_only_eqhost_txt_ends_the_run_completed_with_that_error_and_how_to_fix_it) {
    bring_up_to_date();
    const fs::path eqhost = game_dir() / "eqhost.txt";
    // The player's own login-server line, then write permission is removed for owner, group and
    // others, so the configuration step cannot overwrite the file.
    write_file(eqhost, "[LoginServer]\nHost=the.players.own:5999");
    fs::permissions(eqhost, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::replace);
    RecordingSink sink;

    EXPECT_EQ(patcher().run_patching_process(sink, 1), RunResult::failed);

    // The expected text is built with the same platform-dependent explanation the patcher uses, so
    // the assertion holds on whichever platform host_platform reports.
    const std::string failure =
        "Failed to configure eqhost.txt: " + read_only_explanation(host_platform(), from_fs_path(eqhost));
    // Exactly one dialog is shown. The sink records it as "Error|" followed by the dialog text.
    EXPECT_EQ(sink.errors(), std::vector<std::string>{"Error|" + failure});
    EXPECT_EQ(sink.messages().back(), "Completed with an error: " + failure);
    // The rest of the run was done, and the player's file is as it was.
    EXPECT_TRUE(retired_file_archived());
    EXPECT_TRUE(fs::exists(game_dir() / "eqclient.ini"));
    EXPECT_EQ(read_file(eqhost), "[LoginServer]\nHost=the.players.own:5999");
    // Puts the owner's write bit back, leaving a writable file behind after the test.
    fs::permissions(eqhost, fs::perms::owner_write, fs::perm_options::add);
}

// A first run: without first_use the validation stage is added, and afterwards the run must store
// first_use as false both in memory and in settings.json.
TEST_F(RunTest, outdated_and_missing_files_are_installed_and_first_use_is_cleared) {
    {
        // The map is edited directly under the settings mutex, and the braces release the lock
        // before the run starts.
        std::lock_guard guard(settings().mutex());
        settings().map().erase("first_use");
    }
    RecordingSink sink;

    // With 100 as the threshold, the demo's 1.5 MB chat log is not split, as checked below.
    EXPECT_EQ(patcher().run_patching_process(sink, 100), RunResult::completed);

    EXPECT_EQ(without_progress(sink.events()),
              (Events{"disable_patch", "enable_cancel", "message:Validating initial game files...",
                      "message:Preparing Files", "message:Downloading files to staging area...",
                      "message:Replacing game files...", "message:Cleaning Up", "message:Archiving Files",
                      "message:Splitting Logs", "enable_patch", "disable_cancel", "message:Completed"}));
    // Both outdated and missing files now carry the server's digest.
    EXPECT_EQ(listed_digests(), listed_server());
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_TRUE(retired_file_archived());
    EXPECT_FALSE(chat_log_split());  // 1.5 MB is below 100 MB
    EXPECT_EQ(settings().get("first_use"), false);
    EXPECT_EQ(saved_settings(config_dir()).at("first_use"), false);
    ASSERT_FALSE(sink.progress().empty());
    // The final progress report is exactly 100, not merely close to it.
    EXPECT_EQ(sink.progress().back(), 100.0);
    // The run kept its state in the configuration directory it was handed,
    // never in the one the environment leads to.
    EXPECT_TRUE(fs::exists(config_dir() / "viruro_rorovovu.csv"));
    EXPECT_TRUE(fs::exists(config_dir() / "digest_cache.json"));
    // The environment's configuration directory must not even be created.
    EXPECT_FALSE(fs::exists(environment_config_dir()));
}

// The files a run read (the "Computed hash" records), relative to the game directory.
std::set<std::string> files_read(const LogCapture& log, const fs::path& game) {
    // Collects, from the DEBUG records "Computed hash for <game dir><separator><relative path>:
    // <digest>", the relative paths whose content the run hashed. Example: with game directory /g,
    // the record "Computed hash for /g/maps/a.txt: ABC" yields "maps/a.txt".
    const std::string prefix = "DEBUG - Computed hash for " + from_fs_path(game);
    std::set<std::string> read;
    for (const std::string& message : log.messages()) {
        if (starts_with(message, prefix)) {
            // The + 1 skips the separator that follows the game directory. rfind(": ") cuts at the
            // last colon-space, so a ": " inside the path itself is kept.
            const std::string rest = message.substr(prefix.size() + 1);
            // The generic form uses forward slashes, matching the layout's paths on every
            // platform.
            read.insert(to_fs_path(rest.substr(0, rest.rfind(": "))).generic_string());
        }
    }
    return read;
}

// Three runs per Repatch All setting. The first run fills the digest cache, the second re-reads
// only the files the first one replaced, and the third reads nothing.
TEST_F(RunTest, whatever_repatch_all_holds_a_run_reads_only_files_it_has_not_read_unchanged_before) {
    // The fixture's files are written right before the runs.
    patcher().timings.timestamp_step = std::chrono::milliseconds(0);
    std::set<std::string> present;
    std::set<std::string> installed;
    // Builds the expected sets from the layout. present holds the compared files that are on disk
    // before the first run, and installed holds those that run replaces because they are outdated
    // or missing.
    for (const DemoFile& file : layout().files) {
        if (file.path == "eqlsUIConfig.ini") {
            continue;  // never compared
        }
        if (file.state != DemoFile::State::missing) {
            present.insert(file.path);
        }
        if (file.state != DemoFile::State::up_to_date) {
            installed.insert(file.path);
        }
    }
    // Repatch All on goes first, starting from an empty cache. The off pass starts from whatever
    // the first pass left, so only its third run is checked.
    for (const int repatch_all : {1, 0}) {
        SCOPED_TRACE(repatch_all);
        settings().set("repatch_all", repatch_all);
        std::vector<std::set<std::string>> read;
        for (int run = 0; run < 3; ++run) {
            LogCapture log;
            RecordingSink sink;
            EXPECT_EQ(patcher().run_patching_process(sink, 100), RunResult::completed);
            // Each LogCapture lives for one run only, so each set holds exactly the reads of that
            // run.
            read.push_back(files_read(log, game_dir()));
        }
        if (repatch_all == 1) {
            EXPECT_EQ(read[0], present) << "an empty cache: every compared file is read";
            EXPECT_EQ(read[1], installed) << "the files installed last time have a new identity";
        }
        EXPECT_EQ(read[2], std::set<std::string>{}) << "nothing changed since the last run read everything";
        EXPECT_EQ(listed_digests(), listed_server());
    }
}

TEST_F(RunTest, unreachable_file_list_ends_with_an_error_and_touches_nothing) {
    // The 404 case removes the list, and the next case stops the server as well, so each iteration
    // only needs its own trigger.
    for (const std::string situation : {"answers 404", "does not answer"}) {
        SCOPED_TRACE(situation);
        if (situation == "answers 404") {
            fs::remove(server_dir() / "viruro_rorovovu.csv");
        } else {
            stop_server();
        }
        {
            std::lock_guard guard(settings().mutex());
            // Erased on every iteration so each run validates. The check at the end shows that
            // validation finishes and records false before the list download fails.
            settings().map().erase("first_use");
        }
        LogCapture log;
        RecordingSink sink;

        EXPECT_EQ(patcher().run_patching_process(sink, 1), RunResult::failed);

        // "Error" is shown once, by the failed step; the end of the run leaves it.
        EXPECT_EQ(without_progress(sink.events()),
                  (Events{"disable_patch", "enable_cancel", "message:Validating initial game files...",
                          "message:Preparing Files", "error:Error|Failed to download the file list.",
                          "message:Error", "enable_patch", "disable_cancel"}));
        EXPECT_TRUE(log.contains("ERROR - Failed to download the latest file list."));
        // The whole game directory is compared, not only the listed files, because nothing at all
        // may change.
        EXPECT_EQ(file_digests(game_dir()), pristine());
        EXPECT_EQ(settings().get("first_use"), false);  // the validation ran
    }
}

// The list is first served with an extra row added after signing, then restored. With
// list_public_key set, the patcher checks the list against the release statement that sign_release
// wrote.
TEST_F(RunTest, a_build_with_a_key_refuses_a_tampered_list_and_completes_with_the_signed_one) {
    const SigningKey key = SigningKey::generate();
    const fs::path list = server_dir() / "viruro_rorovovu.csv";
    // Kept so the second half can serve the untampered list again.
    const std::string signed_list = read_file(list);
    sign_release(server_dir(), key, Release{});
    patcher().list_public_key = key.public_key();

    // Someone between the server and the player names their own eqgame.exe.
    write_file(list, signed_list + "eqgame.exe," + md5_upper("not the game") + "\r\n");
    {
        LogCapture log;
        RecordingSink sink;
        patcher().run_patching_process(sink, 1);
        const Events events = without_progress(sink.events());
        // The dialog begins with the generic failure and carries the verification reason after a
        // blank line. The test therefore matches the start and searches for the reason separately.
        const std::string dialog = "error:Error|Failed to download the file list.\n\nthe file list ";
        const auto shown = std::find_if(events.begin(), events.end(),
                                        [&](const std::string& event) { return event.starts_with(dialog); });
        ASSERT_NE(shown, events.end()) << ::testing::PrintToString(events);
        EXPECT_NE(shown->find("is not the one the release statement names"), std::string::npos) << *shown;
        // The rejection dialog precedes the Error message and the button reset, and "Completed"
        // never appears.
        EXPECT_TRUE(in_order(events, {*shown, "message:Error", "enable_patch", "disable_cancel"}));
        EXPECT_EQ(std::count(events.begin(), events.end(), "message:Completed"), 0);
        EXPECT_EQ(file_digests(game_dir()), pristine());
        // No copy of the rejected list is kept in the configuration directory.
        EXPECT_FALSE(fs::exists(config_dir() / "viruro_rorovovu.csv"));
        const auto messages = log.messages();
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
            return starts_with(m, "ERROR - Failed to download the latest file list: the file list ") &&
                   m.find("is not the one the release statement names") != std::string::npos;
        }));
    }

    // Same key, original bytes: this time the run verifies the list and completes.
    write_file(list, signed_list);
    RecordingSink sink;
    patcher().run_patching_process(sink, 100);
    EXPECT_EQ(without_progress(sink.events()).back(), "message:Completed");
    EXPECT_EQ(listed_digests(), listed_server());
    EXPECT_TRUE(retired_file_archived());
}

// One missing file is removed from the server, so the download stage fails. Nothing is installed,
// yet the outdated file that did download stays in staging with the server's digest.
TEST_F(RunTest, failed_download_installs_nothing_and_keeps_the_staged_files) {
    const DemoFile& unavailable = first_file(DemoFile::State::missing);
    const DemoFile& outdated = first_file(DemoFile::State::outdated);
    fs::remove(server_dir() / unavailable.path);
    RecordingSink sink;

    EXPECT_EQ(patcher().run_patching_process(sink, 1), RunResult::failed);

    // The failed paths appear quoted inside brackets. With a single failure the brackets hold just
    // that one path.
    const std::string message = "Failed to download some files: ['" + unavailable.path + "']";
    EXPECT_EQ(without_progress(sink.events()),
              (Events{"disable_patch", "enable_cancel", "message:Preparing Files",
                      "message:Downloading files to staging area...", "error:Error|" + message, "message:Error",
                      "enable_patch", "disable_cancel"}));
    // listed_pristine rather than pristine(): unlisted files such as eqhost.txt are written before
    // the downloads, so only listed files are required to be unchanged.
    EXPECT_EQ(listed_digests(), listed_pristine());
    EXPECT_EQ(md5_upper(read_file(staging() / outdated.path)), outdated.digest);
    EXPECT_FALSE(fs::exists(staging() / unavailable.path));
    // The season and the client configuration come before the downloads.
    EXPECT_TRUE(season_applied());
    EXPECT_TRUE(fs::exists(game_dir() / "eqhost.txt"));
    EXPECT_FALSE(retired_file_archived());
    EXPECT_FALSE(chat_log_split());
}

// A directory at the target makes the replace step fail for that file. The run stops with one
// dialog and never reaches clean-up.
TEST_F(RunTest, staged_file_that_cannot_be_moved_stops_the_installation) {
    // A non-empty folder where a missing file belongs: no move replaces it, not even as root.
    const DemoFile& blocked = first_file(DemoFile::State::missing);
    write_file(game_dir() / blocked.path / "keep.txt", "player data");
    RecordingSink sink;

    EXPECT_EQ(patcher().run_patching_process(sink, 1), RunResult::failed);

    const Events events = without_progress(sink.events());
    ASSERT_EQ(sink.errors().size(), 1U);
    // The dialog names the file by its base name, not by its listed path.
    const std::string file_name = to_fs_path(blocked.path).filename().string();
    EXPECT_TRUE(starts_with(sink.errors().front(), "Error|Failed to replace " + file_name + ": "))
        << sink.errors().front();
    // Guards the four-element slice taken from the end just below.
    ASSERT_GE(events.size(), 4U);
    EXPECT_EQ(Events(events.end() - 4, events.end()),
              (Events{"error:" + sink.errors().front(), "message:Error", "enable_patch", "disable_cancel"}));
    EXPECT_TRUE(in_order(events, {"message:Preparing Files", "message:Downloading files to staging area...",
                                  "message:Replacing game files..."}));
    // Clean-up never started, which is why staging still holds the verified copy checked below.
    EXPECT_EQ(std::count(events.begin(), events.end(), "message:Cleaning Up"), 0);
    EXPECT_EQ(read_file(game_dir() / blocked.path / "keep.txt"), "player data");
    EXPECT_EQ(md5_upper(read_file(staging() / blocked.path)), blocked.digest);
    EXPECT_FALSE(retired_file_archived());
    EXPECT_FALSE(chat_log_split());
}

// --- What an earlier stopped run left behind ---------------------------------

// Gives a listed file new content on the server, with its row in the list.
void change_on_server(const fs::path& server_dir, const DemoFile& file, const std::string& content) {
    // Swaps the file's "path,digest" row for one carrying the new content's digest, then writes
    // that content to the server. The row must be present: if find returns npos, replace throws
    // std::out_of_range. Only the first match is replaced.
    const fs::path list_path = server_dir / "viruro_rorovovu.csv";
    std::string list = read_file(list_path);
    const std::string row = file.path + "," + file.digest;
    list.replace(list.find(row), row.size(), file.path + "," + md5_upper(content));
    write_file(list_path, list);
    write_file(server_dir / file.path, content);
}

// The first run stages eqlsUIConfig.ini under Repatch All and then fails. The second run, with
// Repatch All off, must leave the player's layout in place, and its clean-up removes the staged
// copy it did not use.
TEST_F(RunTest, a_file_staged_for_repatch_all_by_a_stopped_run_is_never_installed_later) {
    const std::string player_layout = "player's own layout";
    write_file(game_dir() / "eqlsUIConfig.ini", player_layout);
    // One that a run with Repatch All off still fetches (no "maps" in its path).
    const auto found = std::find_if(layout().files.begin(), layout().files.end(), [](const DemoFile& file) {
        return file.state == DemoFile::State::missing && file.path.find("maps") == std::string::npos;
    });
    ASSERT_NE(found, layout().files.end());
    const DemoFile& unavailable = *found;
    // Kept aside so the file can be put back on the server for the second run.
    const std::string kept_aside = read_file(server_dir() / unavailable.path);
    fs::remove(server_dir() / unavailable.path);
    settings().set("repatch_all", 1);
    RecordingSink first;
    patcher().run_patching_process(first, 1);
    ASSERT_EQ(first.errors().size(), 1U) << "the first run stops on the failed download";
    // Precondition: the failed run did stage the first-use file, so the second run really faces a
    // stale staged copy.
    ASSERT_TRUE(fs::exists(staging() / "eqlsUIConfig.ini"));

    // The player turns Repatch All off to keep their layout; the server is mended.
    settings().set("repatch_all", 0);
    write_file(server_dir() / unavailable.path, kept_aside);
    LogCapture log;
    RecordingSink next;
    patcher().run_patching_process(next, 1);

    EXPECT_TRUE(next.errors().empty());
    EXPECT_EQ(next.messages().back(), "Completed");
    EXPECT_EQ(read_file(game_dir() / "eqlsUIConfig.ini"), player_layout);
    EXPECT_EQ(md5_upper(read_file(game_dir() / unavailable.path)), unavailable.digest);
    // Kept for a run that asks for it; this one does not.
    EXPECT_TRUE(log.contains("INFO - Keeping eqlsUIConfig.ini, staged by an earlier run: it matches the file list."));
    EXPECT_FALSE(fs::exists(staging())) << "the run's clean-up removes what it did not install";
}

// The first run stages the outdated file at the server's then-current digest. The server then
// lists the player's own bytes, so the staged copy no longer matches the list and must not be
// installed.
TEST_F(RunTest, a_file_staged_by_a_stopped_run_and_rolled_back_on_the_server_stays_as_listed) {
    const DemoFile& unavailable = first_file(DemoFile::State::missing);
    const DemoFile& outdated = first_file(DemoFile::State::outdated);
    const std::string kept_aside = read_file(server_dir() / unavailable.path);
    fs::remove(server_dir() / unavailable.path);
    RecordingSink first;
    patcher().run_patching_process(first, 1);
    ASSERT_EQ(first.errors().size(), 1U);
    ASSERT_EQ(md5_upper(read_file(staging() / outdated.path)), outdated.digest);

    // The server rolls the outdated file back to what the player has, and mends the other.
    const std::string players_version = read_file(game_dir() / outdated.path);
    change_on_server(server_dir(), outdated, players_version);
    write_file(server_dir() / unavailable.path, kept_aside);
    RecordingSink next;
    patcher().run_patching_process(next, 1);

    EXPECT_TRUE(next.errors().empty());
    EXPECT_EQ(next.messages().back(), "Completed");
    EXPECT_EQ(read_file(game_dir() / outdated.path), players_version) << "the stale staged copy is not installed";
    EXPECT_EQ(md5_upper(read_file(game_dir() / unavailable.path)), unavailable.digest);
}

// After a failed replace, staging keeps the blocked file. Once the server drops its row, the next
// run must neither retry that stale copy nor fail, and its clean-up empties staging.
TEST_F(RunTest, a_failed_installation_does_not_fail_every_later_run) {
    const DemoFile& blocked = first_file(DemoFile::State::missing);
    write_file(game_dir() / blocked.path / "keep.txt", "player data");
    RecordingSink first;
    patcher().run_patching_process(first, 1);
    ASSERT_EQ(first.errors().size(), 1U);
    ASSERT_TRUE(fs::exists(staging() / blocked.path));

    // The server drops the row that named the player's folder.
    const fs::path list_path = server_dir() / "viruro_rorovovu.csv";
    std::string list = read_file(list_path);
    // The row is erased together with its newline so no blank line remains, since a blank row
    // fails the comparison (see the file-list test further down).
    const std::string row = blocked.path + "," + blocked.digest + "\n";
    list.erase(list.find(row), row.size());
    write_file(list_path, list);
    RecordingSink next;
    patcher().run_patching_process(next, 1);

    EXPECT_TRUE(next.errors().empty()) << next.errors().front();
    EXPECT_EQ(next.messages().back(), "Completed");
    EXPECT_EQ(read_file(game_dir() / blocked.path / "keep.txt"), "player data");
    EXPECT_FALSE(fs::exists(staging()));
}

// Builds temporary names in the patcher's pattern but for another process id, in both the game and
// the configuration directory. Those are swept, while a .tmp name outside the pattern is left
// alone.
TEST_F(RunTest, a_run_sweeps_the_temporaries_an_interrupted_run_left_and_nothing_else) {
    // temporary_sibling gives this process's temporary name, own_temporary_process reads its id
    // back, and adding 1 yields an id that is not this process's.
    const std::string other_process = std::to_string(
        *own_temporary_process(from_fs_path(temporary_sibling("x").filename())) + 1);
    const fs::path debris = game_dir() / ("eqclient.ini.dorazo-" + other_process + "-0.tmp");
    const fs::path config_debris = config_dir() / ("settings.json.dorazo-" + other_process + "-4.tmp");
    // This name lacks the "dorazo-" part, so it counts as the player's own file.
    const fs::path players = game_dir() / "eqclient.ini.1234-0.tmp";
    write_file(debris, "half a copy");
    write_file(config_debris, "half a save");
    write_file(players, "the player's");
    RecordingSink sink;
    patcher().run_patching_process(sink, 1);
    EXPECT_EQ(sink.messages().back(), "Completed");
    EXPECT_FALSE(fs::exists(debris));
    EXPECT_FALSE(fs::exists(config_debris));
    EXPECT_EQ(read_file(players), "the player's");
}

// Launching is the last step. Its dialog follows every post-patch message and precedes the button
// reset, and a failed launch still ends with "Completed".
TEST_F(RunTest, launch_failure_shows_its_dialog_after_everything_else_is_done) {
    settings().set("run_after_patch", 1);
    // An empty directory put on the search path, so the launcher finds nothing to run.
    const fs::path empty_bin = sandbox() / "empty-bin";
    fs::create_directories(empty_bin);
    set_path(empty_bin);  // no wine on the search path
    RecordingSink sink;

    patcher().run_patching_process(sink, 1);

    EXPECT_EQ(without_progress(sink.events()),
              (Events{"disable_patch", "enable_cancel", "message:Preparing Files",
                      "message:Downloading files to staging area...", "message:Replacing game files...",
                      "message:Cleaning Up", "message:Archiving Files", "message:Splitting Logs",
                      "message:Launching Game", "error:Error|Failed to launch eqgame.exe.", "enable_patch",
                      "disable_cancel", "message:Completed"}));
    EXPECT_EQ(listed_digests(), listed_server());
    EXPECT_TRUE(retired_file_archived());
    EXPECT_TRUE(chat_log_split());
}

// The retired-file list has an empty middle line and the archive step fails after installation.
// The dialog uses the generic "An error occurred" wording, and no retired file is moved.
TEST_F(RunTest, malformed_retired_file_list_ends_the_run_with_an_error) {
    write_file(server_dir() / "davoze_zozodur.csv", layout().retired_path + "\n\nother_retired.txt\n");
    LogCapture log;
    RecordingSink sink;

    patcher().run_patching_process(sink, 1);

    const Events events = without_progress(sink.events());
    ASSERT_EQ(sink.errors().size(), 1U);
    EXPECT_TRUE(starts_with(sink.errors().front(), "Error|An error occurred: ")) << sink.errors().front();
    EXPECT_EQ(events, (Events{"disable_patch", "enable_cancel", "message:Preparing Files",
                              "message:Downloading files to staging area...", "message:Replacing game files...",
                              "message:Cleaning Up", "message:Archiving Files", "error:" + sink.errors().front(),
                              "message:Error", "enable_patch", "disable_cancel"}));
    // The text after the fixed prefix must also appear verbatim in the log record.
    const std::string error = sink.errors().front().substr(std::string("Error|An error occurred: ").size());
    EXPECT_TRUE(log.contains("ERROR - An error occurred during the patching process: " + error));
    // The files are installed because the archiving comes after installation.
    EXPECT_EQ(listed_digests(), listed_server());  // installed before the archiving
    EXPECT_FALSE(retired_file_archived());          // the whole list is read before anything moves
    EXPECT_FALSE(chat_log_split());
}

// Signing and then appending a line to the retired-file list makes its verification fail in the
// archive step. The run fails and no launch happens, even with run_after_patch on.
TEST_F(RunTest, a_retired_file_list_that_does_not_verify_ends_the_run_with_an_error_and_no_launch) {
    const SigningKey key = SigningKey::generate();
    sign_release(server_dir(), key, Release{});
    // A retired-file list other than the one the operator signed.
    write_file(server_dir() / "davoze_zozodur.csv", read_file(server_dir() / "davoze_zozodur.csv") + "other.txt\n");
    patcher().list_public_key = key.public_key();
    settings().set("run_after_patch", 1);
    const fs::path empty_bin = sandbox() / "empty-bin";
    fs::create_directories(empty_bin);
    set_path(empty_bin);  // no wine: a launch would show its own dialog
    LogCapture log;
    RecordingSink sink;

    EXPECT_EQ(patcher().run_patching_process(sink, 1), RunResult::failed);

    const Events events = without_progress(sink.events());
    // One dialog only: the failed launch would have added its own dialog here.
    ASSERT_EQ(sink.errors().size(), 1U) << ::testing::PrintToString(sink.errors());
    EXPECT_TRUE(starts_with(sink.errors().front(), "Error|An error occurred: the retired-file list "))
        << sink.errors().front();
    EXPECT_NE(sink.errors().front().find("is not the one the release statement names"), std::string::npos)
        << sink.errors().front();
    EXPECT_TRUE(in_order(events, {"message:Archiving Files", "error:" + sink.errors().front(), "message:Error",
                                  "enable_patch", "disable_cancel"}))
        << ::testing::PrintToString(events);
    // The run ends on the button reset, so nothing, not even "Completed", follows the error.
    EXPECT_EQ(events.back(), "disable_cancel");
    EXPECT_EQ(std::count(events.begin(), events.end(), "message:Launching Game"), 0);
    EXPECT_EQ(std::count(events.begin(), events.end(), "message:Completed"), 0);
    EXPECT_EQ(listed_digests(), listed_server()) << "the verified list's files are installed";
    EXPECT_FALSE(retired_file_archived());
    EXPECT_FALSE(chat_log_split());
}

// Starts from a bar the sink already holds at 100. Across the run the bar drops to 0, never goes
// back, reaches 100 once and only at the end, and the validation stays below half of it.
TEST_F(RunTest, the_bar_gives_each_stage_its_share_and_only_moves_forward) {
    {
        std::lock_guard guard(settings().mutex());
        settings().map().erase("first_use");
    }
    // A bar the last run left full.
    RecordingSink sink;
    // This pre-run report becomes bar[0] and events[0], which is why the checks below start at
    // index 1.
    sink.update_progress_bar(100.0);

    EXPECT_EQ(patcher().run_patching_process(sink, 100), RunResult::completed);

    const Events events = sink.events();
    std::vector<double> bar;
    double before_downloads = -1;
    double validation_peak = -1;
    bool validating = false;
    for (const std::string& event : events) {
        if (starts_with(event, "progress:")) {
            // 9 is the length of "progress:".
            bar.push_back(std::stod(event.substr(9)));
            // Keeps the latest value reported between the validation message and "Preparing
            // Files".
            if (validating) {
                validation_peak = bar.back();
            }
        } else if (event == "message:Validating initial game files...") {
            validating = true;
        } else if (event == "message:Preparing Files") {
            validating = false;
        } else if (event == "message:Downloading files to staging area...") {
            // The bar's value at the moment the downloads begin.
            before_downloads = bar.back();
        }
    }
    ASSERT_GE(bar.size(), 3U);
    EXPECT_EQ(bar[1], 0.0) << "a run starts its bar at 0";
    // Non-decreasing from the run's first report on, so equal consecutive values are allowed.
    EXPECT_TRUE(std::is_sorted(bar.begin() + 1, bar.end())) << ::testing::PrintToString(bar);
    EXPECT_GT(validation_peak, 0.0);
    EXPECT_LT(validation_peak, 50.0) << "the first-run validation is one stage of several";
    EXPECT_GT(before_downloads, validation_peak);
    EXPECT_LT(before_downloads, 100.0) << "the downloads are still to come";
    // 100 appears only once after the pre-run report, so the bar cannot reach full early and then
    // linger.
    EXPECT_EQ(std::count(bar.begin() + 1, bar.end(), 100.0), 1);
    EXPECT_EQ(bar.back(), 100.0);
    // The search starts at index 1 to skip the pre-run "progress:100".
    const auto full = std::find(events.begin() + 1, events.end(), "progress:100");
    EXPECT_TRUE(in_order(Events(full, events.end()), {"progress:100", "message:Completed"}))
        << "full only once everything is done";
    // No clean-up happens once the bar is full, so the bar fills only after the post-patch stage.
    EXPECT_EQ(std::count(full, events.end(), "message:Cleaning Up"), 0);
}

// A client that lost its files: little to read, nearly everything to
// download. The downloads take most of the bar, from near its start.
class DownloadShareTest : public RunTest, public ::testing::WithParamInterface<bool> {};

TEST_P(DownloadShareTest, the_downloads_span_most_of_the_bar_when_they_are_most_of_the_bytes) {
    // When true, first_use is erased too, so the run also validates a nearly empty directory.
    const bool first_use = GetParam();
    if (first_use) {
        // The first-use validation too finds nothing to read.
        std::lock_guard guard(settings().mutex());
        settings().map().erase("first_use");
    }
    // Paths are collected before deleting anything, so the recursive iterator never walks a
    // directory that is being changed.
    std::vector<fs::path> files;
    for (const auto& entry : fs::recursive_directory_iterator(game_dir())) {
        // Only eqgame.exe survives, so every other listed file must be downloaded.
        if (entry.is_regular_file() && entry.path().filename() != "eqgame.exe") {
            files.push_back(entry.path());
        }
    }
    for (const fs::path& file : files) {
        fs::remove(file);
    }
    RecordingSink sink;

    EXPECT_EQ(patcher().run_patching_process(sink, 100), RunResult::completed);

    std::vector<double> bar;
    std::optional<double> at_downloads_start;
    std::optional<double> at_downloads_end;
    for (const std::string& event : sink.events()) {
        if (starts_with(event, "progress:")) {
            bar.push_back(std::stod(event.substr(9)));
        } else if (event == "message:Downloading files to staging area...") {
            // The bar's value when downloads start and when replacing starts. Their difference is
            // the download stage's share of the bar.
            at_downloads_start = bar.back();
        } else if (event == "message:Replacing game files...") {
            at_downloads_end = bar.back();
        }
    }
    ASSERT_TRUE(at_downloads_start && at_downloads_end) << ::testing::PrintToString(sink.events());
    EXPECT_TRUE(std::is_sorted(bar.begin(), bar.end())) << ::testing::PrintToString(bar);
    // Example: start at 5 and end at 92 gives a span of 87, which passes both checks.
    EXPECT_LT(*at_downloads_start, 10.0) << ::testing::PrintToString(bar);
    EXPECT_GT(*at_downloads_end - *at_downloads_start, 80.0) << ::testing::PrintToString(bar);
    EXPECT_EQ(bar.back(), 100.0);
    EXPECT_EQ(listed_digests(), listed_server());
}

INSTANTIATE_TEST_SUITE_P(DailyAndFirstUse, DownloadShareTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             // Names the two instances "daily" and "first_use" instead of 0 and 1.
                             return param.param ? "first_use" : "daily";
                         });

// Each malformed list fails the comparison with a row-specific reason. The run stops right after
// "Preparing Files", nothing is fetched, and the post-patch stage is skipped.
TEST_F(RunTest, a_file_list_that_cannot_be_compared_ends_the_run_with_an_error_and_no_post_patch_stage) {
    const fs::path list = server_dir() / "viruro_rorovovu.csv";
    const std::string good = read_file(list);
    // The first row with its newline. Each case inserts its bad row right after it, as row 2.
    const std::string first_row = good.substr(0, good.find('\n') + 1);
    struct Case {
        const char* name;
        std::string list;
        const char* reason;
    };
    const Case cases[] = {
        {"blank line", first_row + "\n" + good.substr(first_row.size()), "row 2 of the file list is blank"},
        {"row without a digest", first_row + "lonely.dll\n" + good.substr(first_row.size()),
         "row 2 of the file list has no digest"},
    };
    // The cases run in turn on one fixture, each rewriting the list. The second case sees the game
    // directory exactly as the first left it, which is untouched.
    for (const auto& [name, broken, reason] : cases) {
        SCOPED_TRACE(name);
        write_file(list, broken);
        LogCapture log;
        RecordingSink sink;

        patcher().run_patching_process(sink, 1);

        const std::string dialog = std::string("Error|An error occurred: Failed to check file status: ") + reason;
        EXPECT_EQ(sink.errors(), Events{dialog});
        EXPECT_EQ(without_progress(sink.events()),
                  (Events{"disable_patch", "enable_cancel", "message:Preparing Files", "error:" + dialog,
                          "message:Error", "enable_patch", "disable_cancel"}));
        EXPECT_TRUE(log.contains(std::string("ERROR - Failed to check file status: ") + reason));
        EXPECT_EQ(listed_digests(), listed_pristine()) << "nothing is fetched or installed";
        EXPECT_FALSE(retired_file_archived());
        EXPECT_FALSE(chat_log_split());
    }
}

// Three pairs of working directory and relative game directory that all name the same folder.
// Every run must compare every row instead of skipping them, and must complete.
TEST_F(RunTest, a_relative_game_directory_is_checked_and_patched_as_the_folder_it_names) {
    // The working directory is process-wide, so it is restored right after each run.
    const fs::path saved = fs::current_path();
    struct Case {
        fs::path working_directory;
        std::string game_directory;
    };
    const Case cases[] = {
        {game_dir(), "."},
        {sandbox(), from_fs_path(game_dir().lexically_relative(sandbox()))},
        {game_dir() / "uifiles", ".."},
    };
    // The third case uses uifiles as its working directory, so it must exist.
    fs::create_directories(game_dir() / "uifiles");
    for (const auto& [working_directory, game_directory] : cases) {
        SCOPED_TRACE(game_directory);
        fs::current_path(working_directory);
        patcher().set_everquest_dir(game_directory);
        LogCapture log;
        RecordingSink sink;

        patcher().run_patching_process(sink, 1);
        fs::current_path(saved);

        EXPECT_TRUE(sink.errors().empty());
        EXPECT_EQ(sink.messages().back(), "Completed");
        EXPECT_EQ(listed_digests(), listed_server());
        const auto messages = log.messages();
        EXPECT_TRUE(std::none_of(messages.begin(), messages.end(), [](const std::string& m) {
            return m.rfind("WARNING - Skipping file ", 0) == 0;
        })) << "every listed row is compared";
        EXPECT_FALSE(log.contains("INFO - Total valid files to process (excluding skipped): 0"));
        EXPECT_TRUE(retired_file_archived());
    }
}

// --- Cancellation -----------------------------------------------------------

TEST_F(RunTest, cancel_while_no_run_is_active_clears_staging_and_the_next_run_completes) {
    // A leftover staged file that Cancel must remove even though no run is active.
    write_file(staging() / "sounds" / "left_over.wav", "staged earlier");
    RecordingSink sink;

    patcher().cancel_action(sink);

    // With no run active, Cancel resets the buttons and reports the cancellation itself. There is
    // no "Cancelled" final message because no run ends.
    EXPECT_EQ(sink.events(), (Events{"disable_cancel", "enable_patch", "message:Patch process canceled."}));
    EXPECT_FALSE(fs::exists(staging()));
    // The flag stays set, yet the next run completes, so a cancel made while idle does not stop a
    // later run.
    EXPECT_TRUE(patcher().cancel_event.is_set());

    RecordingSink next;
    patcher().run_patching_process(next, 1);
    EXPECT_EQ(next.messages().back(), "Completed");
    EXPECT_EQ(listed_digests(), listed_server());
}

// A sink whose Cancel button is pressed the moment it is enabled.
class CancelOnEnableSink : public RecordingSink {
public:
    explicit CancelOnEnableSink(Patcher& patcher) : patcher_(patcher) {}
    // The call is recorded first, then Cancel is pressed synchronously on the run's own thread
    // inside this call. The expected sequence shows the run still reaching its end.
    void enable_cancel_button() override {
        RecordingSink::enable_cancel_button();
        patcher_.cancel_action(*this);
    }

private:
    Patcher& patcher_;
};

TEST_F(RunTest, cancel_right_after_the_start_ends_the_run_before_any_stage) {
    LogCapture log;
    CancelOnEnableSink sink(patcher());

    EXPECT_EQ(patcher().run_patching_process(sink, 1), RunResult::cancelled);

    // The run resets the bar and buttons, then Cancel's own button reset and message follow, and
    // finally the run's own ending. "Cancelled" appears twice, and so do enable_patch and
    // disable_cancel.
    EXPECT_EQ(sink.events(),
              (Events{"progress:0", "disable_patch", "enable_cancel", "disable_cancel", "enable_patch",
                      "message:Patch process canceled.", "message:Cancelled", "enable_patch", "disable_cancel",
                      "message:Cancelled"}));
    EXPECT_TRUE(log.contains("INFO - Patch process canceled before starting."));
    EXPECT_EQ(file_digests(game_dir()), pristine());
    // No list was downloaded into the configuration directory.
    EXPECT_FALSE(fs::exists(config_dir() / "viruro_rorovovu.csv"));
}

// Cancel pressed on the window's thread while the run is at a given message.
class CancelRunTest : public RunTest {
protected:
    // Runs the patch on a worker thread; when the run sends `at_message`,
    // Cancel is pressed on the window's thread after `delay`.
    void run_with_cancel_at(const std::string& at_message, std::chrono::milliseconds delay) {
        // Built over record_ and ui_, which the tests inspect afterwards.
        UiThreadSink sink(record_, ui_);
        // Called after each message. On the matching one it queues Cancel on the window's thread
        // and then holds the run's thread for 100 ms.
        sink.after_message = [&](const std::string& message) {
            if (message == at_message) {
                // sink is captured by reference. That is valid because the queue is drained before
                // this function returns and sink goes out of scope.
                ui_.post([this, &sink, delay] {
                    std::this_thread::sleep_for(delay);
                    patcher().cancel_action(sink);
                });
                // Give the window's thread a head start into the clean-up.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        };
        // The run needs its own thread so the window's thread stays free to run the queued Cancel.
        std::thread worker([&] { patcher().run_patching_process(sink, 1); });
        worker.join();
        // The second drain runs anything that was queued while the first drain was running.
        ui_.drain();
        ui_.drain();
    }

    // Fixture members, so the tests can read them once the worker and Cancel are done.
    RecordingSink record_;
    UiThread ui_;
};

TEST_F(CancelRunTest, cancel_during_the_downloads_installs_nothing_and_the_next_run_completes) {
    start_server({"127.0.0.1", 0, 48});  // 48 KiB/s: each 24 KiB file takes half a second
    // The patcher is rebuilt so it uses the restarted, slower server.
    rebuild_patcher();

    // Cancel lands 200 ms into the downloads, while the first half-second file is still
    // transferring.
    run_with_cancel_at("Downloading files to staging area...", std::chrono::milliseconds(200));

    const Events events = without_progress(record_.events());
    EXPECT_FALSE(ui_.stalled());
    EXPECT_TRUE(record_.errors().empty());
    // The run's calls and Cancel's calls interleave in the order they were
    // made; the run's "Cancelled" is the last word either way.
    EXPECT_TRUE(in_order(events, {"message:Downloading files to staging area...", "message:Cancelled",
                                  "enable_patch", "disable_cancel", "message:Cancelled"}))
        << ::testing::PrintToString(events);
    EXPECT_TRUE(in_order(events, {"message:Downloading files to staging area...", "disable_cancel", "enable_patch",
                                  "message:Patch process canceled."}))
        << ::testing::PrintToString(events);
    EXPECT_EQ(events.back(), "message:Cancelled");
    // Neither installation nor clean-up started.
    EXPECT_EQ(std::count(events.begin(), events.end(), "message:Replacing game files..."), 0);
    EXPECT_EQ(std::count(events.begin(), events.end(), "message:Cleaning Up"), 0);
    EXPECT_EQ(listed_digests(), listed_pristine());
    // Staging is gone even though the run's clean-up never ran, so Cancel removed it.
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_FALSE(retired_file_archived());

    RecordingSink next;
    patcher().run_patching_process(next, 1);
    EXPECT_EQ(next.messages().back(), "Completed");
    EXPECT_TRUE(next.errors().empty());
    EXPECT_EQ(listed_digests(), listed_server());
}

// Cancel pressed (on a thread of its own, as the window's) at the first
// progress report of the comparison.
class CancelAtComparisonSink : public RecordingSink {
public:
    explicit CancelAtComparisonSink(Patcher& patcher) : patcher_(patcher) {}
    // Joins the canceller, which refers to this sink. A std::thread that is still joinable when
    // destroyed would call std::terminate.
    ~CancelAtComparisonSink() override {
        if (canceller_.joinable()) {
            canceller_.join();
        }
    }
    void update_progress_message(const std::string& message) override {
        RecordingSink::update_progress_message(message);
        // Latches at "Preparing Files" and stays true afterwards.
        preparing_ = preparing_ || message == "Preparing Files";
    }
    void update_progress_bar(double progress) override {
        RecordingSink::update_progress_bar(progress);
        // Only the first progress report after "Preparing Files" starts the canceller. joinable()
        // stays true afterwards, so no second thread is started.
        if (preparing_ && !canceller_.joinable()) {
            // Taken before the thread starts, so the measured wait includes the thread's start-up.
            cancelled_at_ = std::chrono::steady_clock::now();
            canceller_ = std::thread([this] { patcher_.cancel_action(*this); });
        }
    }
    [[nodiscard]] std::optional<std::chrono::steady_clock::time_point> cancelled_at() const { return cancelled_at_; }

private:
    Patcher& patcher_;
    bool preparing_ = false;
    std::optional<std::chrono::steady_clock::time_point> cancelled_at_;
    std::thread canceller_;
};

TEST_F(RunTest, cancel_during_the_comparison_ends_the_run_at_once_without_the_post_patch_stage) {
    // Large files at the end of the list: reading them takes far longer than
    // the second a cancellation may wait (sparse, so they take no disk).
    const fs::path list = server_dir() / "viruro_rorovovu.csv";
    std::string rows = read_file(list);
    // Four files listed with a digest their content cannot have, so the comparison must read each
    // of them in full.
    for (int i = 0; i < 4; ++i) {
        const std::string path = "large/part" + std::to_string(i) + ".pak";
        fs::create_directories(game_dir() / "large");
        { std::ofstream create(game_dir() / path, std::ios::binary); }
        // 4 << 30 is 4294967296 bytes, or 4 GiB, per file. resize_file extends the empty file
        // without writing data.
        fs::resize_file(game_dir() / path, std::uintmax_t{4} << 30);
        rows += path + "," + md5_upper("another version") + "\n";
    }
    write_file(list, rows);
    LogCapture log;
    CancelAtComparisonSink sink(patcher());

    const RunResult result = patcher().run_patching_process(sink, 1);
    const auto ended = std::chrono::steady_clock::now();

    ASSERT_TRUE(sink.cancelled_at().has_value());
    // Five seconds bounds the wait, far less than reading 16 GiB would take.
    EXPECT_LT(ended - *sink.cancelled_at(), std::chrono::seconds(5)) << "the comparison stops at its next file";
    EXPECT_EQ(result, RunResult::cancelled);
    const Events events = without_progress(sink.events());
    EXPECT_EQ(events.back(), "message:Cancelled");
    EXPECT_EQ(std::count(events.begin(), events.end(), "message:Downloading files to staging area..."), 0);
    EXPECT_EQ(std::count(events.begin(), events.end(), "message:Cleaning Up"), 0);
    EXPECT_TRUE(log.contains(
        "INFO - Patch process was cancelled during the comparison. Skipping post-patch actions."));
    EXPECT_FALSE(retired_file_archived());
}

TEST_F(CancelRunTest, cancel_during_the_installation_skips_the_post_patch_stage) {
    // With zero delay, Cancel is queued as soon as "Replacing game files..." is sent.
    run_with_cancel_at("Replacing game files...", std::chrono::milliseconds(0));

    const Events events = without_progress(record_.events());
    EXPECT_FALSE(ui_.stalled());
    EXPECT_TRUE(record_.errors().empty());
    EXPECT_EQ(events.back(), "message:Cancelled");
    EXPECT_EQ(std::count(events.begin(), events.end(), "message:Cleaning Up"), 0);
    EXPECT_EQ(std::count(events.begin(), events.end(), "message:Patch process canceled."), 1);
    // Each file is either as it was or exactly the verified download.
    const auto now = listed_digests();
    const auto before = listed_pristine();
    const auto server = listed_server();
    for (const auto& [path, digest] : now) {
        EXPECT_TRUE(digest == before.at(path) || digest == server.at(path)) << path;
    }
    EXPECT_FALSE(fs::exists(staging()));
    EXPECT_FALSE(retired_file_archived());
}

TEST_F(CancelRunTest, cancel_during_a_failing_installation_does_not_lock_the_window) {
    // The installation's dialog needs the window's thread while Cancel waits
    // there for the installation: the dialog must not be shown while the
    // installation still holds its lock.
    const DemoFile& blocked = first_file(DemoFile::State::missing);
    write_file(game_dir() / blocked.path / "keep.txt", "player data");

    // Cancel arrives while the blocked file is failing the installation, so the error dialog and
    // Cancel compete for the window's thread.
    run_with_cancel_at("Replacing game files...", std::chrono::milliseconds(0));

    EXPECT_FALSE(ui_.stalled()) << "the error dialog waited for a window blocked in Cancel";
    const Events events = without_progress(record_.events());
    EXPECT_EQ(events.back(), "message:Cancelled");
    EXPECT_EQ(std::count(events.begin(), events.end(), "message:Patch process canceled."), 1);
    // The player's folder and its content survive both the failed replace and the cancellation.
    EXPECT_EQ(read_file(game_dir() / blocked.path / "keep.txt"), "player data");
    EXPECT_FALSE(fs::exists(staging()));
}

}  // namespace
}  // namespace dorazo::test
