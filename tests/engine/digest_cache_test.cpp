// When the digest cache may stand in for reading a file: the rule for entries
// hashed too close to their file's last change, the identity a rewrite in
// place moves, a comparison on a file system whose times move once a second,
// and the comparisons that read only the files whose identity changed.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/constants.h"
#include "app/native_file.h"
#include "app/platform.h"
#include "app/settings.h"
#include "patcher/digest_cache.h"
#include "patcher/file_identity.h"
#include "patcher/patcher.h"
#include "tests/engine/file_list_fixture.h"
#include "tests/support/test_support.h"

namespace dorazo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FileListTest;
using test::files_in;
using test::LogCapture;
using test::md5_upper;
using test::paths_of;
using test::read_file;
using test::RecordingSink;
using test::write_file;

// One second in nanoseconds, the unit of the identity times and of the hashing time given to
// remember(). Every case below is built as an offset from the hashing time in these units.
constexpr std::int64_t SECOND = 1'000'000'000;

// Each case remembers one entry hashed at `hashed` and looks it up with a CacheTrust made of a
// step and a floor for the hashing time. The entry is found only when both the modification time
// and the change time lie more than a whole step before the hashing, and the hashing is no earlier
// than the floor. With a step of 2 s, times exactly 2 s before the hashing are refused, while 2 s
// and 1 ns before are accepted.
TEST(DigestCacheTrust, an_entry_counts_only_when_its_file_changed_a_whole_step_before_its_hashing) {
    // A fixed hashing time, far enough above zero that subtracting a minute from it stays
    // positive.
    const std::int64_t hashed = 1'700'000'000 * SECOND;
    struct Case {
        const char* name;
        std::int64_t modified;
        std::int64_t changed;
        std::int64_t step;
        std::int64_t hashed_since;
        bool trusted;
    };
    // The lowest 64-bit value. As the floor, no hashing time falls below it, so only the times and
    // the step decide. In the last row it is an impossible modification time, paired with the
    // highest value as the change time.
    const std::int64_t any = std::numeric_limits<std::int64_t>::min();
    const Case cases[] = {
        {"changed long before", hashed - 60 * SECOND, hashed - 60 * SECOND, 2 * SECOND, any, true},
        {"modified within the step", hashed - SECOND, hashed - 60 * SECOND, 2 * SECOND, any, false},
        {"its time set back, changed within the step", hashed - 60 * SECOND, hashed - SECOND, 2 * SECOND, any, false},
        {"exactly a step before", hashed - 2 * SECOND, hashed - 2 * SECOND, 2 * SECOND, any, false},
        {"just over a step before", hashed - 2 * SECOND - 1, hashed - 2 * SECOND - 1, 2 * SECOND, any, true},
        {"stamped after the hashing began (a clock ahead)", hashed + SECOND, hashed + SECOND, 0, any, false},
        {"a step of nothing: only a time before the hashing", hashed - 1, hashed - 1, 0, any, true},
        {"hashed before a full check began", hashed - 60 * SECOND, hashed - 60 * SECOND, 2 * SECOND, hashed + 1,
         false},
        {"hashed when the full check began", hashed - 60 * SECOND, hashed - 60 * SECOND, 2 * SECOND, hashed, true},
        {"times from a damaged file", any, std::numeric_limits<std::int64_t>::max(), 2 * SECOND, any, false},
    };
    for (const auto& [name, modified, changed, step, hashed_since, trusted] : cases) {
        SCOPED_TRACE(name);
        // Only the two times vary between rows. The other fields are fixed, and none of them is 1,
        // so setting file_id_high below always gives a different identity.
        const FileIdentity identity{5, modified, 7, 11, 0, changed};
        DigestCache cache;
        // The stored digest is never compared here; only whether find() returns a value matters.
        cache.remember("a.dll", identity, hashed, md5_upper("alpha"));
        const CacheTrust trust{step, hashed_since};
        EXPECT_EQ(cache.find("a.dll", identity, trust).has_value(), trusted);
        // A copy that differs only in the high half of the file id must miss in every row, the
        // trusted ones included, so both halves of the id take part in the match.
        FileIdentity other = identity;
        other.file_id_high = 1;
        EXPECT_FALSE(cache.find("a.dll", other, trust).has_value()) << "another file (a 128-bit id)";
    }
}

// Only the sandbox is needed: the test works on one file through the identity helpers, with no
// patcher.
class FileIdentityTest : public test::SandboxedTest {};

// A tool that rewrites a file in place and puts its write time back leaves
// size, write time and file id as they were: only the change time tells
// (st_ctime; ChangeTime on Windows).
TEST_F(FileIdentityTest, a_rewrite_in_place_with_the_write_time_put_back_changes_the_identity) {
    const fs::path file = sandbox() / "b.dll";
    write_file(file, "bravo");
    // The file's times are saved so that each rewrite below can put them back.
    const FileTimes times = read_file_times(file);
    const std::optional<FileIdentity> before = read_file_identity(file);
    ASSERT_TRUE(before.has_value());
    // The change time moves by the file system's step: rewrite until a step
    // has passed, bounded far above any step there is.
    std::optional<FileIdentity> after = before;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int rewrites = 0;
    // Rewrites repeat until the identity read back differs or ten seconds pass. With the 10 ms
    // sleep below, a change time that moves once a second is passed after roughly a hundred
    // rewrites, well within the bound.
    while (after == before && std::chrono::steady_clock::now() < deadline) {
        {
            // Opening for both input and output keeps the old bytes: the five written bytes
            // replace the five already there, so the size never changes. Alternating the case
            // makes every rewrite a real change of content.
            std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
            out << (rewrites % 2 == 0 ? "BRAVO" : "bravo");
        }
        ++rewrites;
        // Putting the saved times back undoes the write time the rewrite set, which leaves the
        // change time as the one field the loop waits to see move.
        write_file_times(file, times);
        after = read_file_identity(file);
        ASSERT_TRUE(after.has_value());
        // These three checks hold on every pass, so when the loop ends with a different identity,
        // the difference lies outside size, write time and file id.
        ASSERT_EQ(after->modified_ns, before->modified_ns) << "the write time is back";
        ASSERT_EQ(after->size, before->size);
        ASSERT_EQ(after->file_id, before->file_id) << "the same file, rewritten in place";
        std::this_thread::sleep_for(10ms);
    }
    // Fails when ten seconds of rewrites never moved the identity; the message gives how many
    // rewrites were tried.
    EXPECT_NE(after, before) << "after " << rewrites << " rewrites in place";
    EXPECT_NE(after->changed_ns, before->changed_ns);
}

// A comparison on a file system whose times move once a second (ext4 with
// 128-byte inodes; FAT and HFS+ are as coarse or coarser): a file rewritten in
// place at the same size right after it was hashed keeps every field of its
// identity, and must still be read again.
class CoarseTimestampsTest : public test::SandboxedTest {
protected:
    // The image is made and mounted with shell commands. Wherever one of them cannot run, the test
    // is skipped rather than failed.
    void SetUp() override {
        SandboxedTest::SetUp();
        if (host_platform() == Platform::Windows) {
            GTEST_SKIP() << "mounting a file system image needs a Linux host with root";
        }
        const fs::path image = sandbox() / "coarse.img";
        mount_point_ = sandbox() / "coarse";
        fs::create_directories(mount_point_);
        {
            std::ofstream create(image, std::ios::binary);
        }
        // The empty file is extended to 16 MiB to hold the file system.
        fs::resize_file(image, 16 * 1024 * 1024);
        // -I 128 asks for 128-byte inodes, whose times move once a second, and -F lets mkfs.ext4
        // work on a regular file. Output is thrown away, so only the exit status decides.
        const std::string make = fmt::format("mkfs.ext4 -q -F -I 128 '{}' >/dev/null 2>&1", image.string());
        if (std::system(make.c_str()) != 0) {
            GTEST_SKIP() << "mkfs.ext4 cannot make an image with 128-byte inodes here";
        }
        // A loop mount needs root. The paths are quoted so that a path with spaces stays one
        // argument.
        const std::string mount =
            fmt::format("mount -o loop '{}' '{}' >/dev/null 2>&1", image.string(), mount_point_.string());
        if (std::system(mount.c_str()) != 0) {
            GTEST_SKIP() << "cannot mount a loop image here (needs root and a loop device)";
        }
        // Set only after the mount succeeded, so that TearDown unmounts nothing it did not mount.
        mounted_ = true;
        fs::create_directories(game());
        settings_ = std::make_unique<Settings>(default_settings(from_fs_path(game())));
        settings_->set("repatch_all", 0);
        // The patcher's timings are left untouched, so its own timestamp step decides trust.
        // DigestCacheTest, by contrast, sets that step to zero.
        patcher_ =
            std::make_unique<Patcher>(from_fs_path(game()), *settings_, "http://127.0.0.1:9/x.csv", config_dir());
    }

    // The patcher is released first, and the image is unmounted before SandboxedTest removes the
    // sandbox, which holds both the image and its mount point.
    void TearDown() override {
        patcher_.reset();
        if (mounted_) {
            const std::string unmount = fmt::format("umount '{}' >/dev/null 2>&1", mount_point_.string());
            EXPECT_EQ(std::system(unmount.c_str()), 0);
        }
        SandboxedTest::TearDown();
    }

    [[nodiscard]] fs::path game() const { return mount_point_ / "game"; }

    // Each comparison gets a fresh sink whose records are not looked at.
    FileStatus compare() {
        RecordingSink sink;
        return patcher_->check_file_status(sink);
    }

    std::unique_ptr<Settings> settings_;
    std::unique_ptr<Patcher> patcher_;

private:
    fs::path mount_point_;
    bool mounted_ = false;
};

TEST_F(CoarseTimestampsTest, a_file_rewritten_in_place_right_after_its_hashing_is_read_again) {
    const fs::path list = config_dir() / std::string(CSV_FILENAME);
    const fs::path file = game() / "a.dll";
    // All four versions are seven bytes long, so each rewrite in place keeps the size.
    const std::vector<std::string> versions = {"alpha-1", "alpha-2", "alpha-3", "alpha-4"};
    write_file(file, versions[0]);
    // Three rounds, one for each version that has a successor. Each compares against the version
    // now on disk, then against the next one written over it.
    for (std::size_t round = 0; round + 1 < versions.size(); ++round) {
        SCOPED_TRACE(round);
        // The list always names the version now on disk, so the first comparison of a round finds
        // nothing changed and records this file's digest in the cache.
        write_file(list, "a.dll," + md5_upper(versions[round]) + "\n");
        FileStatus status = compare();
        ASSERT_FALSE(status.failure.has_value());
        EXPECT_TRUE(status.changed.empty()) << "the file as listed";
        {
            // Written straight after the hashing, so on this file system the identity usually
            // reads exactly as before. Then only the rule that refuses entries hashed within a
            // step of the file's change can send the file to be read again.
            std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
            out << versions[round + 1];
        }
        status = compare();
        ASSERT_FALSE(status.failure.has_value());
        ASSERT_EQ(status.changed.size(), 1U) << "the rewrite in place must not pass for the listed file";
        EXPECT_EQ(status.changed.front().path, "a.dll");
    }
}

// The files the check read (rather than took from the digest cache), by the
// local path of their "Computed hash" record.
std::vector<std::string> hashed_files(const LogCapture& log, const std::string& game_prefix) {
    // For a record "DEBUG - Computed hash for <prefix>maps/b.txt: <digest>", the part after the
    // prefix, cut at its last ": ", gives "maps/b.txt". Searching from the end keeps whole a path
    // that itself holds ": ". Records with other text are skipped.
    std::vector<std::string> names;
    const std::string marker = "DEBUG - Computed hash for " + game_prefix;
    for (const std::string& message : log.messages()) {
        if (message.starts_with(marker)) {
            const std::string rest = message.substr(marker.size());
            names.push_back(rest.substr(0, rest.rfind(": ")));
        }
    }
    return names;
}

// A client compared with Repatch All off, so the digest cache is consulted.
class DigestCacheTest : public FileListTest {
protected:
    void SetUp() override {
        FileListTest::SetUp();
        settings().set("repatch_all", 0);
        // The files are written right before each comparison: with the
        // production step every entry would be too fresh to trust (that rule
        // has tests of its own, above).
        patcher().timings.timestamp_step = std::chrono::milliseconds(0);
        // SetUp writes the files and the list once, so each test can start comparing. Cases that
        // need a fresh start write them again.
        for (const auto& [name, content] : files_) {
            write_file(game() / name, content);
        }
        write_list(files_);
    }

    // Writes the local list as one "name,MD5" line per file, using the digest of the given
    // content, which need not match the file on disk.
    void write_list(const std::vector<std::pair<std::string, std::string>>& files) {
        std::string list;
        for (const auto& [name, content] : files) {
            list += name + "," + md5_upper(content) + "\n";
        }
        write_file(local_list(), list);
    }

    // Runs the comparison; returns the files it read. With `keep_messages`
    // its log records are added to last_messages_.
    std::vector<std::string> compare(FileStatus* status = nullptr, bool keep_messages = false) {
        // The log capture lives only for this call, so the names returned are the reads of this
        // comparison alone.
        RecordingSink sink;
        LogCapture log;
        const FileStatus result = patcher().check_file_status(sink);
        // Every comparison in these tests must succeed, even with an unusable or unwritable cache.
        EXPECT_FALSE(result.failure.has_value());
        if (status != nullptr) {
            *status = result;
        }
        // Messages are appended rather than replaced, so a test collects the records of several
        // comparisons until it clears last_messages_.
        if (keep_messages) {
            for (const std::string& message : log.messages()) {
                last_messages_.push_back(message);
            }
        }
        // The prefix is the game folder plus the host's separator, so names come back relative, as
        // in the list, and in the order their records were logged.
        return hashed_files(log, game_text() + preferred_separator(host_platform()));
    }

    // Parses the cache file as JSON and returns the first element of each row of "entries", the
    // path that row is for. A missing file or key throws, which fails the test.
    [[nodiscard]] std::vector<std::string> cached_keys() const {
        std::vector<std::string> keys;
        const auto document = nlohmann::json::parse(read_file(digest_cache_path(config_dir())));
        for (const auto& row : document.at("entries")) {
            keys.push_back(row.at(0).get<std::string>());
        }
        return keys;
    }

    const std::vector<std::pair<std::string, std::string>> files_ = {
        {"a.dll", "alpha"}, {"b.dll", "bravo"}, {"c.dll", "charlie"}};
    // Every file in list order: what a comparison with nothing usable in the cache reads.
    const std::vector<std::string> all_ = {"a.dll", "b.dll", "c.dll"};
    // Filled only by compare(..., true) and emptied by the tests themselves.
    std::vector<std::string> last_messages_;
};

// Each case starts from an empty cache and a first comparison that reads all three files. It then
// makes one change and checks which files the second comparison read and which it reports as
// changed.
TEST_F(DigestCacheTest, a_second_comparison_reads_only_the_files_whose_identity_changed) {
    struct Case {
        std::string name;
        std::function<void()> change;  // done to the client between the two comparisons
        std::vector<std::string> read;
        std::vector<std::string> changed;
    };
    const auto rewrite_keeping_size_and_time = [this](const std::string& name, const std::string& content) {
        // A new file renamed over the old one, with the old modification
        // time restored: same size and time, a new file id.
        const fs::path target = game() / name;
        // The write time is taken before the new file exists and given to it before the rename, so
        // the name ends up on a new file with the old size and time.
        const auto time = fs::last_write_time(target);
        write_file(game() / (name + ".new"), content);
        fs::last_write_time(game() / (name + ".new"), time);
        fs::rename(game() / (name + ".new"), target);
        // A failed assertion here returns only from the lambda; the case's own expectations then
        // report the outcome.
        ASSERT_EQ(fs::last_write_time(target), time);
    };
    // A touched b.dll is read again but still matches. A replaced c.dll is read and differs. In
    // the last case no file is read, yet a.dll is reported, because its cached digest is compared
    // against the new digest in the list.
    const std::vector<Case> cases = {
        {"nothing changed", [] {}, {}, {}},
        {"a file touched", [this] { fs::last_write_time(game() / "b.dll", fs::last_write_time(game() / "b.dll") +
                                                                              std::chrono::seconds(5)); },
         {"b.dll"}, {}},
        {"a file replaced by one of the same size and time",
         [&] { rewrite_keeping_size_and_time("c.dll", "CHARLIE"); }, {"c.dll"}, {"c.dll"}},
        {"the list's digest changed: the cached digest is still compared", [this] {
             write_list({{"a.dll", "other"}, {"b.dll", "bravo"}, {"c.dll", "charlie"}});
         }, {}, {"a.dll"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the cache and writing the files and the list again undoes whatever the previous
        // case changed.
        fs::remove(digest_cache_path(config_dir()));
        for (const auto& [name, content] : files_) {
            write_file(game() / name, content);
        }
        write_list(files_);
        EXPECT_EQ(compare(), all_) << "an empty cache: every file is read";
        c.change();
        FileStatus status;
        EXPECT_EQ(compare(&status), c.read);
        EXPECT_EQ(paths_of(status.changed), c.changed);
        EXPECT_TRUE(status.missing.empty());
    }
}

// After a first comparison fills the cache, b.dll is overwritten in place with bytes of the same
// length and its write time is restored. Size, write time and file id stay the same, yet the
// comparison must read it, because its change time moved.
TEST_F(DigestCacheTest, a_changed_file_in_place_with_its_time_restored_is_read_by_its_change_time) {
    EXPECT_EQ(compare(), all_);
    const fs::path target = game() / "b.dll";
    const auto time = fs::last_write_time(target);
    const auto before = read_file_identity(target);
    ASSERT_TRUE(before.has_value());
    const auto inode_before = before->file_id;
    // The change time moves by the clock's step: the rewrite comes a little later.
    while (file_clock_now_ns() < before->changed_ns + 50'000'000) {
        // The loop waits until the file clock is 50 ms past the recorded change time, so the
        // rewrite gets a change time that differs from it.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        // An ofstream opened with in as well as out does not truncate, so "BRAVO" replaces "bravo"
        // byte for byte.
        std::ofstream out(target, std::ios::binary | std::ios::in | std::ios::out);
        out << "BRAVO";
    }
    fs::last_write_time(target, time);
    // The unchanged file id shows that the rewrite stayed in place rather than replacing the file.
    ASSERT_EQ(read_file_identity(target)->file_id, inode_before) << "the same file, rewritten in place";
    FileStatus status;
    EXPECT_EQ(compare(&status), std::vector<std::string>{"b.dll"});
    EXPECT_EQ(paths_of(status.changed), std::vector<std::string>{"b.dll"});
}

// Each case puts something unusable, or nothing, where the cache belongs. It then checks that the
// comparison reads every file, says exactly one INFO line about the cache and writes a new cache,
// and that a second comparison reads nothing.
TEST_F(DigestCacheTest, an_unusable_cache_is_ignored_with_one_info_line_and_rebuilt) {
    struct Case {
        std::string name;
        std::optional<std::string> content;  // nullopt: no cache file
        std::string info_start;
    };
    // The rows with content cover JSON cut off midway, bytes that are not text, version 0, a
    // current-version file with a short entry, a version 1 file whose seven-field rows lack the
    // hashing time, and JSON with no format field. The binary row gives its length explicitly, so
    // its zero byte stays in the string.
    const std::vector<Case> cases = {
        {"missing", std::nullopt, "INFO - No digest cache at "},
        {"not JSON", "{\"format\": \"dorazo digest c", "INFO - Ignoring the digest cache "},
        {"binary garbage", std::string("\x00\xff\x13garbage", 10), "INFO - Ignoring the digest cache "},
        {"an older version", R"({"format": "dorazo digest cache", "version": 0, "entries": []})",
         "INFO - Ignoring the digest cache "},
        {"a malformed entry", R"({"format": "dorazo digest cache", "version": 2, "entries": [["a.dll", 1]]})",
         "INFO - Ignoring the digest cache "},
        {"an entry without its hashing time (the first format)",
         R"({"format": "dorazo digest cache", "version": 1, "entries": [["a.dll", 5, 1, 1, 1, 1, ")" +
             md5_upper("alpha") + R"("]]})",
         "INFO - Ignoring the digest cache "},
        {"another program's file", R"({"entries": []})", "INFO - Ignoring the digest cache "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(digest_cache_path(config_dir()));
        if (c.content) {
            write_file(digest_cache_path(config_dir()), *c.content);
        }
        // keep_messages collects this comparison's records for the counts below.
        EXPECT_EQ(compare(nullptr, true), all_);
        EXPECT_EQ(std::count_if(last_messages_.begin(), last_messages_.end(),
                                [&](const std::string& m) { return m.starts_with(c.info_start); }),
                  1);
        // Counting every line that mentions the cache catches any second remark, such as a save
        // warning, beside the INFO line.
        EXPECT_EQ(std::count_if(last_messages_.begin(), last_messages_.end(),
                                [&](const std::string& m) { return m.find("digest cache") != std::string::npos; }),
                  1)
            << "nothing else is said about the cache";
        // Cleared so that the next case counts only its own records.
        last_messages_.clear();
        EXPECT_EQ(cached_keys(), all_) << "rebuilt";
        EXPECT_EQ(compare(), std::vector<std::string>{}) << "and used by the next comparison";
        EXPECT_EQ(files_in(config_dir()),
                  (std::vector<std::string>{"digest_cache.json", std::string(CSV_FILENAME)}))
            << "no temporary left beside it";
    }
}

// A folder at the cache's path makes the save fail. The comparison still reads all files, reports
// nothing changed and logs exactly one warning.
TEST_F(DigestCacheTest, a_cache_that_cannot_be_written_never_fails_the_comparison) {
    fs::create_directories(digest_cache_path(config_dir()));  // a folder where the file should be
    FileStatus status;
    EXPECT_EQ(compare(&status, true), all_);
    EXPECT_TRUE(status.changed.empty());
    EXPECT_EQ(std::count_if(last_messages_.begin(), last_messages_.end(),
                            [](const std::string& m) { return m.starts_with("WARNING - Failed to save the digest cache "); }),
              1);
}

TEST_F(DigestCacheTest, repatch_all_uses_the_cache_and_a_full_check_reads_every_file) {
    EXPECT_EQ(compare(), all_);
    EXPECT_EQ(compare(), std::vector<std::string>{});
    // Turning Repatch All on changes nothing here: the cached digests still serve.
    settings().set("repatch_all", 1);
    EXPECT_EQ(compare(), std::vector<std::string>{}) << "Repatch All decides what is compared, not how";
    // A full check reads every file whatever the cache holds, and its digests go back into the
    // cache, so the next comparison reads nothing once the flag is off again.
    patcher().full_check = true;
    EXPECT_EQ(compare(), all_) << "a full check outside a run trusts nothing";
    patcher().full_check = false;
    EXPECT_EQ(cached_keys(), all_);
    EXPECT_EQ(compare(), std::vector<std::string>{}) << "what the full check read serves the next daily run";
}

// Whatever sits where the cache belongs is read without waiting, and only a
// small regular file of the cache's shape counts.
TEST_F(DigestCacheTest, a_cache_file_that_is_a_fifo_huge_or_deep_is_refused_at_once_and_rebuilt) {
    struct Case {
        std::string name;
        std::function<bool()> make;  // false: not possible here
    };
    // Each case below makes its own kind of file at this path.
    const fs::path cache = digest_cache_path(config_dir());
    const std::vector<Case> cases = {
        {"a FIFO", [&] { return test::make_fifo(cache); }},
        {"100 MB", [&] {
             { std::ofstream create(cache, std::ios::binary); }
             // A regular file of 100 MiB, created empty and then extended.
             fs::resize_file(cache, 100 * 1024 * 1024);
             return true;
         }},
        {"nested a hundred thousand levels", [&] {
             // A hundred thousand opening brackets with no closing one.
             write_file(cache, std::string(100000, '['));
             return true;
         }},
        {"nested in the entries", [&] {
             // Well-formed JSON with the current header, whose one entry is nested fifty levels
             // deep.
             write_file(cache, R"({"format": "dorazo digest cache", "version": 2, "entries": [)" +
                                   std::string(50, '[') + std::string(50, ']') + "]}");
             return true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(cache);
        if (!c.make()) {
            continue;  // no FIFO on Windows
        }
        // The comparison runs on its own thread, so a reader stuck opening the FIFO cannot hold
        // the test itself.
        auto comparison = std::async(std::launch::async, [&] { return compare(nullptr, true); });
        // Twenty seconds bound the wait. When they run out, opening the FIFO for writing releases
        // a blocked open(), so that get() below can return.
        if (comparison.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // A reader blocked in open() is let go by a writer that opens and closes.
            { std::ofstream release(cache); }
            ADD_FAILURE() << "the comparison waited on the cache file";
        }
        // Even with a refused cache, the comparison reads every file.
        EXPECT_EQ(comparison.get(), all_);
        EXPECT_EQ(std::count_if(last_messages_.begin(), last_messages_.end(),
                                [](const std::string& m) { return m.starts_with("INFO - Ignoring the digest cache "); }),
                  1);
        last_messages_.clear();
        // cached_keys parses the new file, so this also checks that it is a regular file holding
        // the three entries again.
        EXPECT_EQ(cached_keys(), all_) << "rebuilt as a regular file";
    }
}

// After the list drops b.dll, the comparison reads nothing, because a.dll and c.dll are cached.
// The cache written afterwards holds only the two listed names.
TEST_F(DigestCacheTest, entries_of_files_no_longer_listed_are_dropped_at_the_next_write) {
    EXPECT_EQ(compare(), all_);
    write_list({{"a.dll", "alpha"}, {"c.dll", "charlie"}});
    EXPECT_EQ(compare(), std::vector<std::string>{});
    EXPECT_EQ(cached_keys(), (std::vector<std::string>{"a.dll", "c.dll"}));
}

}  // namespace
}  // namespace dorazo
