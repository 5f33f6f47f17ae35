// When the digest cache may stand in for reading a file: the rule for entries
// hashed too close to their file's last change, the identity a rewrite in
// place moves, and a comparison on a file system whose times move once a
// second.
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/constants.h"
#include "app/native_file.h"
#include "app/platform.h"
#include "app/settings.h"
#include "patcher/digest_cache.h"
#include "patcher/file_identity.h"
#include "patcher/patcher.h"
#include "tests/support/test_support.h"

namespace dorazo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::md5_upper;
using test::RecordingSink;
using test::write_file;

constexpr std::int64_t SECOND = 1'000'000'000;

TEST(DigestCacheTrust, an_entry_counts_only_when_its_file_changed_a_whole_step_before_its_hashing) {
    const std::int64_t hashed = 1'700'000'000 * SECOND;
    struct Case {
        const char* name;
        std::int64_t modified;
        std::int64_t changed;
        std::int64_t step;
        std::int64_t hashed_since;
        bool trusted;
    };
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
        const FileIdentity identity{5, modified, 7, 11, 0, changed};
        DigestCache cache;
        cache.remember("a.dll", identity, hashed, md5_upper("alpha"));
        const CacheTrust trust{step, hashed_since};
        EXPECT_EQ(cache.find("a.dll", identity, trust).has_value(), trusted);
        FileIdentity other = identity;
        other.file_id_high = 1;
        EXPECT_FALSE(cache.find("a.dll", other, trust).has_value()) << "another file (a 128-bit id)";
    }
}

class FileIdentityTest : public test::SandboxedTest {};

// A tool that rewrites a file in place and puts its write time back leaves
// size, write time and file id as they were: only the change time tells
// (st_ctime; ChangeTime on Windows).
TEST_F(FileIdentityTest, a_rewrite_in_place_with_the_write_time_put_back_changes_the_identity) {
    const fs::path file = sandbox() / "b.dll";
    write_file(file, "bravo");
    const FileTimes times = read_file_times(file);
    const std::optional<FileIdentity> before = read_file_identity(file);
    ASSERT_TRUE(before.has_value());
    // The change time moves by the file system's step: rewrite until a step
    // has passed, bounded far above any step there is.
    std::optional<FileIdentity> after = before;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    int rewrites = 0;
    while (after == before && std::chrono::steady_clock::now() < deadline) {
        {
            std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
            out << (rewrites % 2 == 0 ? "BRAVO" : "bravo");
        }
        ++rewrites;
        write_file_times(file, times);
        after = read_file_identity(file);
        ASSERT_TRUE(after.has_value());
        ASSERT_EQ(after->modified_ns, before->modified_ns) << "the write time is back";
        ASSERT_EQ(after->size, before->size);
        ASSERT_EQ(after->file_id, before->file_id) << "the same file, rewritten in place";
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_NE(after, before) << "after " << rewrites << " rewrites in place";
    EXPECT_NE(after->changed_ns, before->changed_ns);
}

// A comparison on a file system whose times move once a second (ext4 with
// 128-byte inodes; FAT and HFS+ are as coarse or coarser): a file rewritten in
// place at the same size right after it was hashed keeps every field of its
// identity, and must still be read again.
class CoarseTimestampsTest : public test::SandboxedTest {
protected:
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
        fs::resize_file(image, 16 * 1024 * 1024);
        const std::string make = fmt::format("mkfs.ext4 -q -F -I 128 '{}' >/dev/null 2>&1", image.string());
        if (std::system(make.c_str()) != 0) {
            GTEST_SKIP() << "mkfs.ext4 cannot make an image with 128-byte inodes here";
        }
        const std::string mount =
            fmt::format("mount -o loop '{}' '{}' >/dev/null 2>&1", image.string(), mount_point_.string());
        if (std::system(mount.c_str()) != 0) {
            GTEST_SKIP() << "cannot mount a loop image here (needs root and a loop device)";
        }
        mounted_ = true;
        fs::create_directories(game());
        settings_ = std::make_unique<Settings>(default_settings(from_fs_path(game())));
        settings_->set("repatch_all", 0);
        patcher_ =
            std::make_unique<Patcher>(from_fs_path(game()), *settings_, "http://127.0.0.1:9/x.csv", config_dir());
    }

    void TearDown() override {
        patcher_.reset();
        if (mounted_) {
            const std::string unmount = fmt::format("umount '{}' >/dev/null 2>&1", mount_point_.string());
            EXPECT_EQ(std::system(unmount.c_str()), 0);
        }
        SandboxedTest::TearDown();
    }

    [[nodiscard]] fs::path game() const { return mount_point_ / "game"; }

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
    const std::vector<std::string> versions = {"alpha-1", "alpha-2", "alpha-3", "alpha-4"};
    write_file(file, versions[0]);
    for (std::size_t round = 0; round + 1 < versions.size(); ++round) {
        SCOPED_TRACE(round);
        write_file(list, "a.dll," + md5_upper(versions[round]) + "\n");
        FileStatus status = compare();
        ASSERT_FALSE(status.failure.has_value());
        EXPECT_TRUE(status.changed.empty()) << "the file as listed";
        {
            std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
            out << versions[round + 1];
        }
        status = compare();
        ASSERT_FALSE(status.failure.has_value());
        ASSERT_EQ(status.changed.size(), 1U) << "the rewrite in place must not pass for the listed file";
        EXPECT_EQ(status.changed.front().path, "a.dll");
    }
}

}  // namespace
}  // namespace dorazo
