// Delta downloads against a real loopback server: a changed archive patched
// from its old copy with a few range requests, the fall-backs to the whole
// file, and a mirror that sends a wrong run.
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "app/block_index.h"
#include "app/release_statement.h"
#include "app/sha256.h"
#include "patcher/patcher.h"
#include "tests/engine/staging_fixture.h"
#include "tests/support/test_support.h"

namespace dorazo::test {
namespace {

namespace fs = std::filesystem;

// The index of `bytes` as the publisher writes it, under `kind`.
std::string published_index(const fs::path& scratch, const std::string& bytes, DigestAlgorithm kind) {
    // index_file works on a file on disk, so the bytes go through a scratch file, which is removed
    // before the index is serialised.
    write_file(scratch, bytes);
    BlockIndex index = index_file(scratch);
    fs::remove(scratch);
    // The kind and the whole-file digest are overwritten afterwards, so the same block list can be
    // published under the md5 name or the sha256 name.
    index.digest_kind = kind;
    index.file_digest = kind == DigestAlgorithm::md5 ? md5_upper(bytes) : sha256_hex(bytes);
    return block_index_bytes(index);
}

// A server of one archive and its block indexes that counts the body bytes it sends.
class ArchiveServer {
public:
    // Both routes are registered and the damaged copy is built before start(), since the handlers
    // read damaged_ from the server's threads.
    ArchiveServer(std::string archive, std::map<std::string, std::string> indexes)
        : archive_(std::move(archive)), indexes_(std::move(indexes)) {
        server_.server().Get("/big.arc", [this](const httplib::Request& request, httplib::Response& response) {
            {
                std::lock_guard guard(mutex_);
                // Every archive request is logged under the lock, whole-file ones included; a
                // request without a Range header is logged as an empty string.
                ranges_.push_back(request.get_header_value("Range"));
            }
            if (ignore_ranges) {
                // With the parsed ranges cleared, httplib answers with the whole body, as a server
                // that ignores Range would; the const_cast is needed because the handler gets the
                // request as const.
                const_cast<httplib::Request&>(request).ranges.clear();
            }
            const std::string* body = wrong_runs ? &damaged_ : &archive_;
            // The first range answer of a cut server breaks off after 20,000 bytes.
            const bool cut = cut_first_range.exchange(false) && !request.ranges.empty();
            // The provider may be called many times for one response; the shared counter keeps the
            // bytes answered so far across those calls.
            auto answered = std::make_shared<std::size_t>(0);
            response.set_content_provider(
                body->size(), "application/octet-stream",
                [this, body, cut, answered](size_t offset, size_t length, httplib::DataSink& sink) {
                    // Trace of a cut answer: pieces of 4096 bytes leave answered at 20,480 after
                    // five calls, so the sixth call returns false and the body stops there.
                    const std::size_t piece = std::min(length, cut ? std::size_t{4096} : std::size_t{64 * 1024});
                    if (cut && *answered >= 20000) {
                        return false;  // the connection closes mid-body
                    }
                    *answered += piece;
                    sent += piece;
                    return sink.write(body->data() + offset, piece);
                });
        });
        // matches[1] is the name after the folder, which is why indexes_for strips the folder
        // prefix; a name missing from the map gets a 404, so erasing an entry hides that index.
        server_.server().Get(R"(/\.dorazo-blocks/(.+))",
                             [this](const httplib::Request& request, httplib::Response& response) {
                                 const auto found = indexes_.find(request.matches[1]);
                                 if (found == indexes_.end()) {
                                     response.status = 404;
                                     return;
                                 }
                                 sent += found->second.size();
                                 response.set_content(found->second, "application/octet-stream");
                             });
        // The damaged copy keeps the archive's size and changes the first byte of each 4096-byte
        // stretch, so any run of 4096 or more bytes it sends contains a wrong byte.
        damaged_ = archive_;
        for (std::size_t at = 0; at < damaged_.size(); at += 4096) {
            damaged_[at] = static_cast<char>(damaged_[at] ^ 0x5A);
        }
        server_.start();
    }
    [[nodiscard]] std::string url() const { return server_.url("/"); }
    [[nodiscard]] std::vector<std::string> ranges() const {
        std::lock_guard guard(mutex_);
        return ranges_;
    }

    // These are atomics because the handlers update or read them on server threads while the test
    // sets and reads them.
    std::atomic<std::size_t> sent{0};
    std::atomic<bool> ignore_ranges{false};
    std::atomic<bool> wrong_runs{false};  // every range comes with damaged bytes
    std::atomic<bool> cut_first_range{false};

private:
    const std::string archive_;
    std::string damaged_;
    const std::map<std::string, std::string> indexes_;
    mutable std::mutex mutex_;
    std::vector<std::string> ranges_;
    TestServer server_;
};

class DeltaDownloadTest : public StagingTest {
protected:
    void SetUp() override {
        StagingTest::SetUp();
        // The old build goes into the game directory as the copy that a delta patches from.
        pair_ = archive_pair(5);
        write_file(game() / "big.arc", pair_.old_bytes);
    }
    // The archive's indexes by the names the server gives them.
    std::map<std::string, std::string> indexes_for(const std::string& bytes) {
        const fs::path scratch = sandbox() / "scratch";
        // The server's route captures what follows the folder and its slash, so both names lose
        // that prefix; the md5 index and the sha256 index are both offered.
        const std::string prefix = std::string(BLOCK_INDEX_FOLDER) + "/";
        return {{block_index_path(DigestAlgorithm::md5, md5_upper(bytes)).substr(prefix.size()),
                 published_index(scratch, bytes, DigestAlgorithm::md5)},
                {block_index_path(DigestAlgorithm::sha256, sha256_hex(bytes)).substr(prefix.size()),
                 published_index(scratch, bytes, DigestAlgorithm::sha256)}};
    }
    // The entry of the new archive: as the file list gives it, or with the release statement's facts too.
    FileEntry entry(bool keyed, std::optional<std::string> pinned_index = std::nullopt) {
        FileEntry entry{"big.arc", md5_upper(pair_.new_bytes)};
        // Without keyed, the entry has only its path and md5. Keyed adds the size, the sha256 and
        // a pin taken from the index's own facts, or from pinned_index when a caller gives one.
        if (keyed) {
            entry.expected_size = pair_.new_bytes.size();
            entry.expected_sha256 = sha256_hex(pair_.new_bytes);
            const std::string index =
                pinned_index ? *pinned_index
                             : published_index(sandbox() / "scratch", pair_.new_bytes, DigestAlgorithm::sha256);
            const ReleasedFile facts = released_file_of(index);
            entry.block_index = PinnedBlockIndex{BLOCK_SIZE, facts.sha256, facts.size};
        }
        return entry;
    }
    std::vector<std::string> download(const FileEntry& file) {
        RecordingSink sink;
        // The result lists the files that could not be staged: it is empty on success and holds
        // "big.arc" when the whole fetch fails too.
        return patcher().download_to_staging({file}, patcher().cancel_event, sink);
    }

    ArchivePair pair_;
};

TEST_F(DeltaDownloadTest, a_changed_archive_is_patched_from_its_old_copy_with_a_few_single_ranges) {
    for (const bool keyed : {false, true}) {
        SCOPED_TRACE(keyed ? "with the release statement" : "with the file list only");
        // Each pass starts with an empty staging folder and its own server, so the byte count and
        // the range list cover that pass only.
        fs::remove_all(staging());
        ArchiveServer server(pair_.new_bytes, indexes_for(pair_.new_bytes));
        patcher().endpoints.patch_download_url = server.url();
        LogCapture log;

        EXPECT_EQ(download(entry(keyed)), std::vector<std::string>{});

        EXPECT_EQ(read_file(staging() / "big.arc"), pair_.new_bytes);
        // Two rewritten entries and one inserted, about 300 KB of 5.9 MB, plus the index and the edges.
        EXPECT_LT(server.sent.load(), pair_.new_bytes.size() / 10) << "bytes sent";
        const std::vector<std::string> ranges = server.ranges();
        EXPECT_GE(ranges.size(), 3u);
        // A whole-file request would log an empty Range and fail starts_with, and a comma would
        // mean several ranges in one request, so each request must be a single range.
        for (const std::string& range : ranges) {
            EXPECT_TRUE(range.starts_with("bytes=") && range.find(',') == std::string::npos) << range;
        }
        EXPECT_TRUE(has_message_starting(log, "INFO - Fetching big.arc by delta: ")) << fmt::format(
            "{}", fmt::join(log.messages(), "\n"));
        EXPECT_TRUE(has_message_starting(log, "INFO - Patched big.arc by delta: "));
        EXPECT_EQ(temporaries_in_flight(""), 0u) << "nothing of the delta is left in the incoming folder";
    }
}

TEST_F(DeltaDownloadTest, a_range_cut_in_the_middle_is_asked_again_from_its_first_missing_block) {
    ArchiveServer server(pair_.new_bytes, indexes_for(pair_.new_bytes));
    // The first range answer stops after 20,480 bytes, yet the download must still finish by delta
    // through a retried range.
    server.cut_first_range = true;
    patcher().endpoints.patch_download_url = server.url();
    LogCapture log;

    EXPECT_EQ(download(entry(true)), std::vector<std::string>{});

    EXPECT_EQ(read_file(staging() / "big.arc"), pair_.new_bytes);
    EXPECT_TRUE(has_message_starting(log, "WARNING - Retrying a range of big.arc in ")) << fmt::format(
        "{}", fmt::join(log.messages(), "\n"));
    EXPECT_TRUE(has_message_starting(log, "INFO - Patched big.arc by delta: "));
    // The retry starts after the blocks that landed: the first range's first block is asked once.
    const std::vector<std::string> ranges = server.ranges();
    ASSERT_GE(ranges.size(), 2u);
    // Starts are compared as the text before the dash, e.g. "bytes=40960" from
    // "bytes=40960-81919"; a different second start shows that the retry skipped the blocks
    // already received.
    const std::string first_start = ranges[0].substr(0, ranges[0].find('-'));
    EXPECT_NE(ranges[1].substr(0, ranges[1].find('-')), first_start) << ranges[1];
}

TEST_F(DeltaDownloadTest, where_the_delta_cannot_be_trusted_or_does_not_pay_the_file_comes_whole_and_right) {
    struct Case {
        const char* what;
        bool keyed;
        std::function<void(std::map<std::string, std::string>&)> change_indexes;
        std::function<void(ArchiveServer&)> change_server;
        std::string logged;
    };
    // This is the md5 index built from the old bytes but named by the new file's digest: its
    // blocks match the old copy, so the assembled file fails the hash check.
    const std::string old_index_as_new = [&] {
        // An index that lies: the old build's blocks under the new build's name.
        write_file(sandbox() / "scratch", pair_.old_bytes);
        BlockIndex index = index_file(sandbox() / "scratch");
        index.digest_kind = DigestAlgorithm::md5;
        index.file_digest = md5_upper(pair_.new_bytes);
        return block_index_bytes(index);
    }();
    // These are the server's names for the two indexes, with the folder and its slash removed.
    const std::string md5_name =
        block_index_path(DigestAlgorithm::md5, md5_upper(pair_.new_bytes)).substr(BLOCK_INDEX_FOLDER.size() + 1);
    const std::string sha_name = block_index_path(DigestAlgorithm::sha256, sha256_hex(pair_.new_bytes))
                                     .substr(BLOCK_INDEX_FOLDER.size() + 1);
    const std::vector<Case> cases = {
        {"a server that ignores Range", false,
         {}, [](ArchiveServer& server) { server.ignore_ranges = true; },
         "INFO - Fetching big.arc whole: http://127.0.0.1"},
        {"no index on the server", false,
         [&](std::map<std::string, std::string>& indexes) {
             // Unkeyed cases edit only the md5 index and still expect the delta to fail, so
             // without the release statement the md5 index is the one fetched.
             indexes.erase(md5_name);
         },
         {},
         "INFO - Fetching big.arc whole: its block index could not be fetched"},
        {"an index that lies", false,
         [&](std::map<std::string, std::string>& indexes) {
             indexes[md5_name] = old_index_as_new;
         },
         {},
         "INFO - Fetching big.arc whole: the file assembled from the delta does not match its expected hash"},
        {"a damaged index", false,
         [&](std::map<std::string, std::string>& indexes) {
             // With three bytes cut off its end, the index must still lead to a whole fetch.
             indexes[md5_name].resize(indexes[md5_name].size() - 3);
         },
         {},
         "INFO - Fetching big.arc whole: its block index at "},
        {"an index other than the one pinned", true,
         [&](std::map<std::string, std::string>& indexes) {
             // One bit flipped just past the header changes the index's sha256, so the index no
             // longer matches the pin that entry() took from the unmodified index.
             indexes[sha_name][BLOCK_INDEX_HEADER_SIZE] ^= 1;
         },
         {},
         "is not the one the release statement pins"},
        {"an old copy with nothing in common", false,
         [&](std::map<std::string, std::string>&) { write_file(game() / "big.arc", archive_pair(99).old_bytes); },
         {},
         "INFO - Fetching big.arc whole: the delta does not pay"},
        {"no old copy", true,
         [&](std::map<std::string, std::string>&) { fs::remove(game() / "big.arc"); },
         {},
         "INFO - Fetching big.arc whole: there is no old copy of it to patch."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(staging());
        // The old copy is restored on every pass, since two cases replace or remove it.
        write_file(game() / "big.arc", pair_.old_bytes);
        std::map<std::string, std::string> indexes = indexes_for(pair_.new_bytes);
        if (c.change_indexes) {
            c.change_indexes(indexes);
        }
        ArchiveServer serving(pair_.new_bytes, indexes);
        if (c.change_server) {
            c.change_server(serving);
        }
        patcher().endpoints.patch_download_url = serving.url();
        LogCapture log;

        EXPECT_EQ(download(entry(c.keyed)), std::vector<std::string>{});

        EXPECT_EQ(read_file(staging() / "big.arc"), pair_.new_bytes);
        const std::vector<std::string> messages = log.messages();
        // A match anywhere in a message is enough, since the pinned-index case gives a fragment
        // that is not at the start of its text.
        EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                                [&](const std::string& m) { return m.find(c.logged) != std::string::npos; }))
            << fmt::format("{}", fmt::join(messages, "\n"));
        EXPECT_FALSE(has_message_starting(log, "INFO - Patched big.arc by delta"));
        EXPECT_EQ(temporaries_in_flight(""), 0u);
    }
}

TEST_F(DeltaDownloadTest, a_mirror_that_sends_a_wrong_run_is_set_aside_and_another_sends_it) {
    ArchiveServer hostile(pair_.new_bytes, indexes_for(pair_.new_bytes));
    // Every range from the first server carries damaged bytes, so the second server, an undamaged
    // mirror, must supply those runs.
    hostile.wrong_runs = true;
    ArchiveServer honest(pair_.new_bytes, indexes_for(pair_.new_bytes));
    patcher().endpoints.patch_download_url = hostile.url();
    patcher().endpoints.patch_mirror_urls = {honest.url()};
    LogCapture log;

    EXPECT_EQ(download(entry(false)), std::vector<std::string>{});

    EXPECT_EQ(read_file(staging() / "big.arc"), pair_.new_bytes);
    EXPECT_TRUE(has_message_starting(log, "INFO - Patched big.arc by delta: ")) << fmt::format(
        "{}", fmt::join(log.messages(), "\n"));
    // Even with runs fetched twice, both servers together send less than a fifth of the new size.
    EXPECT_LT(hostile.sent.load() + honest.sent.load(), pair_.new_bytes.size() / 5);
    const std::vector<std::string> messages = log.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
        return m.find(hostile.url()) != std::string::npos && m.find("does not give") != std::string::npos;
    })) << fmt::format("{}", fmt::join(messages, "\n"));
}

TEST_F(DeltaDownloadTest, a_wrong_run_from_the_only_mirror_fetches_the_file_whole) {
    ArchiveServer hostile(pair_.new_bytes, indexes_for(pair_.new_bytes));
    // With no mirror, the whole-file fallback gets the same damaged body, because wrong_runs picks
    // the body for every archive request.
    hostile.wrong_runs = true;
    patcher().endpoints.patch_download_url = hostile.url();
    LogCapture log;

    // The whole body is damaged too: the download fails its digest and nothing is staged.
    EXPECT_EQ(download(entry(false)), std::vector<std::string>{"big.arc"});
    EXPECT_TRUE(has_message_starting(log, "INFO - Fetching big.arc whole: it sent block "));
    EXPECT_EQ(staged_files(), std::vector<std::string>{});
    EXPECT_EQ(read_file(game() / "big.arc"), pair_.old_bytes) << "the old copy is never touched";
}

}  // namespace
}  // namespace dorazo::test
