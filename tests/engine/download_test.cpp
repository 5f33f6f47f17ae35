// The staged download of game files: three workers against a real loopback
// server, each file checked by its digest, with resume, retries and cancel.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/endpoints.h"
#include "app/sha256.h"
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

// Four files are served from a folder and one is not. The 404 for missing.dll ends that file
// alone. The other four reach the staging folder: an empty file, a nested path and a name with
// spaces among them.
TEST_F(StagingTest, stages_every_file_and_lists_only_the_one_that_failed) {
    const fs::path served = sandbox() / "served";
    write_file(served / "a.dll", "alpha");
    // A body far larger than the others, in a folder two levels deep.
    write_file(served / "maps" / "deep" / "b.txt", std::string(300000, 'b'));
    write_file(served / "Escape to Norrath.mp3", "song");
    write_file(served / "empty.txt", "");
    TestServer server;
    server.serve_folder(served);
    server.start();
    use_server(server);

    // Each digest is the upper-case MD5 of the served content. The request for missing.dll fails
    // before its digest can matter.
    const std::vector<FileEntry> files = {
        {"a.dll", md5_upper("alpha")},
        {"missing.dll", md5_upper("nothing")},
        {"maps/deep/b.txt", md5_upper(std::string(300000, 'b'))},
        {"Escape to Norrath.mp3", md5_upper("song")},
        {"empty.txt", md5_upper("")},
    };
    // ThreadNotingSink records the thread of each progress call along with its value.
    ThreadNotingSink sink;
    LogCapture log;
    // The patcher's own cancel event is passed and never set.
    const std::vector<std::string> failed = patcher().download_to_staging(files, patcher().cancel_event, sink);

    // Only the file that could not be fetched comes back, by its list path.
    EXPECT_EQ(failed, std::vector<std::string>{"missing.dll"});
    EXPECT_EQ(staged_files(),
              (std::vector<std::string>{"Escape to Norrath.mp3", "a.dll", "empty.txt", "maps/deep/b.txt"}));
    EXPECT_EQ(read_file(staging() / "maps" / "deep" / "b.txt"), std::string(300000, 'b'));
    // There are five files, so each ended file adds 100 / 5 = 20 percent, the failed one included,
    // which gives five steps up to 100.
    EXPECT_EQ(sink.progress(), (std::vector<double>{20.0, 40.0, 60.0, 80.0, 100.0}));
    // Workers download the files, yet every progress value reaches the sink on the calling thread.
    EXPECT_EQ(sink.threads(), std::set<std::thread::id>{std::this_thread::get_id()}) << "progress from the caller only";
    EXPECT_TRUE(log.contains("DEBUG - Downloaded a.dll to staging area"));
    EXPECT_TRUE(has_message_starting(log, "ERROR - Error downloading missing.dll: HTTP status 404"));
    EXPECT_TRUE(log.contains("INFO - Failed to download: ['missing.dll']"));
}

// The sink hears one length per download, the body size the server announced, from the slot of
// whichever worker ran it.
TEST_F(StagingTest, the_sink_hears_the_length_of_each_download_as_the_server_gives_it) {
    const fs::path served = sandbox() / "served";
    write_file(served / "a.dll", std::string(5000, 'a'));
    write_file(served / "maps" / "b.txt", std::string(300000, 'b'));
    TestServer server;
    server.serve_folder(served);
    server.start();
    use_server(server);

    // update_download_length is called from the workers, so the list is guarded by a mutex that
    // lengths() also takes while copying it.
    class LengthSink final : public RecordingSink {
    public:
        void update_download_length(unsigned slot, std::uint64_t bytes) override {
            std::lock_guard guard(mutex_);
            lengths_.emplace_back(slot, bytes);
        }
        [[nodiscard]] std::vector<std::pair<unsigned, std::uint64_t>> lengths() const {
            std::lock_guard guard(mutex_);
            return lengths_;
        }

    private:
        mutable std::mutex mutex_;
        std::vector<std::pair<unsigned, std::uint64_t>> lengths_;
    } sink;
    ASSERT_TRUE(patcher()
                    .download_to_staging({{"a.dll", md5_upper(std::string(5000, 'a'))},
                                          {"maps/b.txt", md5_upper(std::string(300000, 'b'))}},
                                         patcher().cancel_event, sink)
                    .empty());
    std::vector<std::uint64_t> bytes;
    for (const auto& [slot, length] : sink.lengths()) {
        // Slots are numbered from zero, one per worker, so three workers give 0 to 2.
        EXPECT_LT(slot, 3u);
        bytes.push_back(length);
    }
    // Sorted, because the order in which the two workers report is not fixed.
    std::sort(bytes.begin(), bytes.end());
    EXPECT_EQ(bytes, (std::vector<std::uint64_t>{5000, 300000}));
}

TEST_F(StagingTest, each_patcher_downloads_from_its_own_server) {
    // Two patch servers at once, as two tools in one process would have them:
    // the addresses belong to each Patcher, not to the process.
    Patcher other(from_fs_path(game()), settings(), "http://127.0.0.1:9/x.csv", config_dir());
    // Each side pairs a patcher with the body its own server sends for /a.dll, so a download from
    // the other server would fail its digest.
    const std::vector<std::pair<Patcher*, std::string>> sides = {{&patcher(), "first server"},
                                                                 {&other, "second server"}};
    std::vector<std::unique_ptr<TestServer>> servers;
    for (const auto& [target, body] : sides) {
        servers.push_back(std::make_unique<TestServer>());
        // The body is captured by value because the handler outlives this pass of the loop.
        servers.back()->server().Get("/a.dll", [body](const httplib::Request&, httplib::Response& response) {
            response.set_content(body, "application/octet-stream");
        });
        servers.back()->start();
        // use_server points only the given patcher at this server.
        use_server(*servers.back(), target);
    }
    for (const auto& [target, body] : sides) {
        SCOPED_TRACE(body);
        RecordingSink sink;
        EXPECT_TRUE(target->download_to_staging({{"a.dll", md5_upper(body)}}, target->cancel_event, sink).empty());
        EXPECT_EQ(read_file(staging() / "a.dll"), body);
        // Both patchers stage into the same folder here, so it is emptied before the next side
        // downloads.
        fs::remove_all(staging());
    }
}

// One file has a wrong digest; the other two have a path that climbs out with ../ or is absolute.
// All three fail, and only the first reaches the server.
TEST_F(StagingTest, wrong_digest_or_refused_path_leaves_nothing_behind) {
    std::atomic<int> requests{0};
    TestServer server;
    // Every path gets 10 000 bytes of 'x', so the counter records every request, whatever was
    // asked for.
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
    // One request for each attempt at sub/bad.dll: the first, and the retry after its digest
    // missed.
    EXPECT_EQ(requests.load(), 2) << "the mismatch is fetched once more from the start; refused paths never";
    EXPECT_EQ(staged_files(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(sandbox() / "home" / "escape.dll"));
    EXPECT_TRUE(has_message_starting(log, "ERROR - Downloaded file sub/bad.dll does not match"));
    EXPECT_TRUE(has_message_starting(log, "WARNING - Retrying download of sub/bad.dll, attempt 2, in 0 s: it does "
                                          "not match its expected hash"));
    EXPECT_TRUE(has_message_starting(log, "ERROR - Refusing to download ../escape.dll"));
}

// The cancel event is set before the call, so the run ends with no request, no progress and no
// file listed as failed.
TEST_F(StagingTest, cancel_before_the_start_contacts_no_server) {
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
    // Cancelled files are not failures: the list is empty even though nothing was staged.
    EXPECT_TRUE(failed.empty());
    EXPECT_EQ(requests.load(), 0);
    EXPECT_TRUE(sink.progress().empty());
    EXPECT_EQ(staged_files(), std::vector<std::string>{});
    EXPECT_TRUE(log.contains("INFO - Patch process cancelled, stopping all downloads."));
}

// The server cancels from inside its own body. After the first 64 KiB it waits for the client's
// temporary file to appear, notes whether exactly one is in flight, and sets the cancel event.
TEST_F(StagingTest, cancel_mid_body_deletes_the_temporary_file) {
    // 4 MiB in pieces of 64 KiB, so the body is far from over when the cancel comes.
    const std::size_t size = 4 * 1024 * 1024;
    std::atomic<bool> temporary_seen{false};
    TestServer server;
    server.server().Get("/big.bin", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(size, "application/octet-stream",
                                      [&](size_t offset, size_t, httplib::DataSink& sink) {
                                          const std::string piece(64 * 1024, 'z');
                                          // A failed write means the client has gone; returning
                                          // false ends the body.
                                          if (!sink.write(piece.data(), piece.size())) {
                                              return false;
                                          }
                                          if (offset == 0) {
                                              // The body has begun: wait for its temporary file, then cancel.
                                              for (int i = 0; i < 2000 && temporaries_in_flight() == 0; ++i) {
                                                  // Up to 2000 waits of 10 ms, 20 s in all, for the
                                                  // temporary to appear.
                                                  std::this_thread::sleep_for(10ms);
                                              }
                                              temporary_seen = temporaries_in_flight() == 1;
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
    // Shows that the cancel came while a temporary existed, so the empty staging folder below
    // means it was removed.
    EXPECT_TRUE(temporary_seen.load());
    EXPECT_TRUE(failed.empty());
    EXPECT_EQ(staged_files(), std::vector<std::string>{});
    EXPECT_TRUE(log.contains("DEBUG - Download cancelled during file: big.bin"));
    // A cancelled file reports no progress.
    EXPECT_TRUE(sink.progress().empty());
}

// The server sends five bytes and then falls silent. A thread sets the cancel event after 300 ms,
// and the download must return well before that silence ends.
TEST_F(StagingTest, cancel_ends_a_download_waiting_on_a_stalled_server_at_once) {
    TestServer server;
    server.server().Get("/stalled.bin", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(1000, "application/octet-stream",
                                      [&](size_t offset, size_t, httplib::DataSink& sink) {
                                          if (offset == 0) {
                                              sink.write("first", 5);
                                              return true;
                                          }
                                          // The silence outlasts the 3 s the test allows, so
                                          // returning in time means the cancel cut the wait short.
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
    // Joined before the checks, so the thread never outlives the test.
    canceller.join();
    EXPECT_TRUE(failed.empty());
    EXPECT_LT(took, 3s) << "the cancellation must not wait for the stalled server";
    // No temporary survives the cancel.
    EXPECT_EQ(temporaries_in_flight(), 0u);
    EXPECT_EQ(staged_files(), std::vector<std::string>{});
}

// With one attempt and a one-second wait for data, two bodies must fail: one cut off after 100 000
// of 1 000 000 announced bytes, and one that never starts.
TEST_F(StagingTest, without_retries_a_dropped_connection_and_a_stalled_server_are_failures) {
    patcher().timings.read_timeout = 1s;
    // One attempt: the limit itself is under test, not the retries.
    patcher().timings.retry_delays.clear();
    std::atomic<bool> release{false};
    TestServer server;
    // The server closes the connection after part of the announced body.
    server.server().Get("/drop.bin", [](const httplib::Request&, httplib::Response& response) {
        // The first call sends 100 000 bytes. The next call, at a later offset, returns false and
        // closes the connection short of the announced length.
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
                                          // Up to 10 s of silence, ended early once the test sets
                                          // `release`.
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
    // Lets the stalled handler return, so the server can stop.
    release = true;

    // Sorted, because the two workers may finish in either order.
    std::vector<std::string> sorted = failed;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::string>{"drop.bin", "stall.bin"}));
    // Both downloads fail in parallel under the one-second limit; 6 s leaves room for a slow
    // machine.
    EXPECT_LT(elapsed, 6s) << "the wait for data is limited";
    EXPECT_EQ(staged_files(), std::vector<std::string>{});
    EXPECT_TRUE(has_message_starting(log, "ERROR - Error downloading drop.bin: "));
    EXPECT_TRUE(has_message_starting(log, "ERROR - Error downloading stall.bin: "));
}

// cpp-httplib answers a Range header itself; a handler that clears the parsed
// ranges answers as it likes (the whole body, or a range of its own making).
void answer_ranges_myself(const httplib::Request& request) {
    // Clearing the parsed ranges makes cpp-httplib send the response the handler built instead of
    // slicing it to the requested range. The cast is needed because the handler gets the request
    // as const.
    const_cast<httplib::Request&>(request).ranges.clear();
}

// Bytes whose every position differs from its neighbours', so that a piece
// appended at the wrong offset can never pass for the whole.
std::string patterned(std::size_t size, char seed) {
    // Byte i is (131·i + i/251 + seed) mod 256, so neighbours differ by 131, or by 132 where i/251
    // steps up, and never by 0. With seed 0 the first bytes are 0, 131, 6 (262 mod 256) and 137.
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + i / 251 + static_cast<std::size_t>(seed)) & 0xFF);
    }
    return bytes;
}

// Serves `content` as a body that breaks off after `cut` bytes of this answer
// (httplib slices it for a Range header and then sends 206).
void serve_cut_off(httplib::Response& response, const std::string& content, std::size_t cut,
                   std::atomic<std::size_t>& sent) {
    // A shared pointer keeps one count per answer across the provider's calls. `sent` adds up the
    // bytes of every answer for the tests' totals.
    auto body_sent = std::make_shared<std::size_t>(0);
    response.set_content_provider(content.size(), "application/octet-stream",
                                  [&content, &sent, cut, body_sent](size_t offset, size_t length,
                                                                    httplib::DataSink& sink) {
                                      if (*body_sent >= cut) {
                                          return false;  // the connection closes mid-body
                                      }
                                      // A piece is at most 64 KiB and never goes past `cut`. With
                                      // a cut of 300 000, four pieces of 65 536 make 262 144, a
                                      // fifth of 37 856 reaches the cut, and the next call returns
                                      // false.
                                      const std::size_t piece =
                                          std::min({length, std::size_t{64 * 1024}, cut - *body_sent});
                                      *body_sent += piece;
                                      sent += piece;
                                      // `offset` counts into the whole content, so a ranged answer
                                      // sends the bytes at the right place.
                                      return sink.write(content.data() + offset, piece);
                                  });
}

// The first two answers break off 300 000 bytes into their body. The client holds 300 000 bytes
// after the first and 600 000 after the second, each time asks for the rest under the ETag, and
// the third answer completes the file.
TEST_F(StagingTest, a_download_dropped_mid_body_twice_resumes_where_it_broke_off_and_is_verified) {
    const std::string content = patterned(1000000, 'a');
    std::mutex mutex;
    std::vector<std::string> ranges;
    std::vector<std::string> if_ranges;
    std::atomic<std::size_t> sent{0};
    TestServer server;
    server.server().Get("/big.bin", [&](const httplib::Request& request, httplib::Response& response) {
        std::size_t attempt = 0;
        {
            std::lock_guard guard(mutex);
            ranges.push_back(request.get_header_value("Range"));
            if_ranges.push_back(request.get_header_value("If-Range"));
            attempt = ranges.size();
        }
        // Every answer carries a strong ETag, which the client sends back as If-Range.
        response.set_header("ETag", "\"v1\"");
        // The first two answers break off after 300 000 bytes of their body.
        serve_cut_off(response, content, attempt <= 2 ? 300000 : content.size(), sent);
    });
    server.start();
    use_server(server);

    RecordingSink sink;
    LogCapture log;
    const auto failed = patcher().download_to_staging({{"big.bin", md5_upper(content)}}, patcher().cancel_event, sink);
    EXPECT_TRUE(failed.empty()) << format_path_list(failed);
    EXPECT_EQ(read_file(staging() / "big.bin"), content);
    // The total equals the file size, so every resumed request began exactly where the last one
    // broke off.
    EXPECT_EQ(sent.load(), content.size()) << "no byte is fetched twice";
    std::lock_guard guard(mutex);
    EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=300000-", "bytes=600000-"}));
    EXPECT_EQ(if_ranges, (std::vector<std::string>{"", "\"v1\"", "\"v1\""}));
    const auto messages = log.messages();
    const auto warnings = std::count_if(messages.begin(), messages.end(),
                                        [](const std::string& m) { return m.starts_with("WARNING - "); });
    // Two breaks give two retry warnings and no other warning.
    EXPECT_EQ(warnings, 2);
    EXPECT_TRUE(has_message_starting(log, "WARNING - Retrying download of big.bin, attempt 2, in 0.001 s: "));
    EXPECT_TRUE(has_message_starting(log, "WARNING - Retrying download of big.bin, attempt 3, in 0.001 s: "));
    EXPECT_TRUE(log.contains("DEBUG - Downloaded big.bin to staging area"));
}

// After a first answer cut at 200 000 bytes, the client resumes with a Range, and each case
// answers it in a way that must not be appended. Two requests mean that answer was usable whole;
// three mean it was thrown away and the file was asked for again from the first byte.
TEST_F(StagingTest, a_resumed_download_that_cannot_be_appended_starts_again_from_the_first_byte) {
    enum class Answer { IgnoresRange, NewVersionHonouringIfRange, NewVersionIgnoringIfRange, WrongRange, Refused416 };
    struct Case {
        const char* name;
        Answer answer;
        bool new_version;    // the file on the server changed after the first attempt
        std::size_t requests;
    };
    const Case cases[] = {
        {"a server that ignores Range sends 200", Answer::IgnoresRange, false, 2},
        {"a new version behind If-Range comes whole", Answer::NewVersionHonouringIfRange, true, 2},
        {"a new version sent as a range is never appended", Answer::NewVersionIgnoringIfRange, true, 3},
        {"a range that starts elsewhere is never appended", Answer::WrongRange, false, 3},
        {"a refused range (416) starts over", Answer::Refused416, false, 3},
    };
    // Two versions of the same size. Their seeds differ, so the versions differ at every byte, and
    // any splice of one onto the other fails the digest.
    const std::string first = patterned(600000, 'f');
    const std::string second = patterned(600000, 's');
    for (const auto& [name, answer, new_version, requests] : cases) {
        SCOPED_TRACE(name);
        fs::remove_all(staging());
        std::atomic<std::size_t> attempts{0};
        std::atomic<std::size_t> sent{0};
        TestServer server;
        server.server().Get("/file.bin", [&](const httplib::Request& request, httplib::Response& response) {
            // From the second request on, a new-version case serves the second version under ETag
            // "v2".
            const std::size_t attempt = ++attempts;
            const bool changed = new_version && attempt > 1;
            const std::string& now = changed ? second : first;
            const std::string etag = changed ? "\"v2\"" : "\"v1\"";
            response.set_header("ETag", etag);
            if (attempt == 1) {
                // The first answer always breaks off 200 000 bytes into the first version.
                serve_cut_off(response, first, 200000, sent);
                return;
            }
            // A request without a Range gets the current version whole.
            if (!request.has_header("Range")) {
                serve_cut_off(response, now, now.size(), sent);
                return;
            }
            switch (answer) {
            case Answer::IgnoresRange:
                // A 200 carrying the whole current version, as from a server that does not do
                // ranges.
                answer_ranges_myself(request);
                response.status = 200;
                response.set_content(now, "application/octet-stream");
                break;
            case Answer::NewVersionHonouringIfRange:
                // Only an If-Range equal to this answer's ETag keeps the range. The old "v1" does
                // not, so the new version comes whole with a 200.
                if (request.get_header_value("If-Range") != etag) {
                    answer_ranges_myself(request);
                    response.status = 200;
                }
                serve_cut_off(response, now, now.size(), sent);
                break;
            case Answer::NewVersionIgnoringIfRange:
                // The new version, sliced to the asked range under "v2": the client must see that
                // the validator changed and not append.
                serve_cut_off(response, now, now.size(), sent);
                break;
            case Answer::WrongRange:
                answer_ranges_myself(request);
                response.status = 206;
                // A 206 whose Content-Range starts at byte 0 rather than where the client asked.
                response.set_header("Content-Range", "bytes 0-" + std::to_string(now.size() - 1) + "/" +
                                                         std::to_string(now.size()));
                response.set_content(now, "application/octet-stream");
                break;
            case Answer::Refused416:
                answer_ranges_myself(request);
                response.status = 416;
                // A 416 whose Content-Range gives only the full length, refusing the asked range.
                response.set_header("Content-Range", "bytes */" + std::to_string(now.size()));
                break;
            }
        });
        server.start();
        use_server(server);

        const std::string& expected = new_version ? second : first;
        RecordingSink sink;
        LogCapture log;
        const auto failed =
            patcher().download_to_staging({{"file.bin", md5_upper(expected)}}, patcher().cancel_event, sink);
        EXPECT_TRUE(failed.empty()) << format_path_list(failed);
        EXPECT_EQ(read_file(staging() / "file.bin"), expected);
        EXPECT_EQ(attempts.load(), requests);
        const auto messages = log.messages();
        // The digest never missed, so no answer was spliced onto the wrong bytes.
        EXPECT_TRUE(std::none_of(messages.begin(), messages.end(),
                                 [](const std::string& m) { return m.find("does not match") != std::string::npos; }))
            << "the file was never spliced, so its digest never missed";
    }
}

// A download broken off in one run (the connection cut with no retry left,
// or Cancel) and the next run's download of the same file: what it asks the
// server for, and what it receives.
TEST_F(StagingTest, a_download_broken_off_in_one_run_resumes_in_the_next_only_when_it_is_the_same_version) {
    enum class Break { Cut, Cancel };
    // What is done to the leftovers of the first run before the second starts.
    enum class Between { Nothing, RecordRemoved, RecordCorrupt, PartialDamaged };
    struct Case {
        const char* name;
        Break how;
        // The first run's validators; the second run's ETag ("" for the same).
        const char* etag;
        const char* last_modified;
        const char* second_etag;
        Between between;
        bool new_version;   // the second run's list has new bytes for the file
        bool keyed;         // the entries carry the release statement's size and SHA-256
        bool wrong_sha256;  // ... and the statement's SHA-256 is not the file's
        // What the second run does: resumes with this If-Range, or ("")
        // fetches the whole file (-) or fails.
        const char* if_range;
        bool staged;
    };
    // A Last-Modified value, sent only in the weak-ETag row, where it becomes the If-Range of the
    // resume.
    const char* const date = "Tue, 01 Dec 2026 10:00:00 GMT";
    // Rows with an If-Range expect the second run's first request to resume from the kept bytes
    // under that validator. Rows with "" expect it to ask from byte 0.
    const Case cases[] = {
        {"a cut, same ETag: resumed", Break::Cut, "\"v1\"", "", "", Between::Nothing, false, false, false, "\"v1\"",
         true},
        {"Cancel, same ETag: resumed", Break::Cancel, "\"v1\"", "", "", Between::Nothing, false, false, false,
         "\"v1\"", true},
        {"a weak ETag: resumed under Last-Modified", Break::Cut, "W/\"v1\"", date, "", Between::Nothing, false,
         false, false, date, true},
        {"a keyed build: resumed and checked", Break::Cut, "\"v1\"", "", "", Between::Nothing, false, true, false,
         "\"v1\"", true},
        {"the file changed on the server: whole again", Break::Cut, "\"v1\"", "", "\"v2\"", Between::Nothing, false,
         false, false, "\"v1\"", true},
        {"a new expected digest: whole again", Break::Cut, "\"v1\"", "", "", Between::Nothing, true, false, false, "",
         true},
        {"no validator: nothing kept", Break::Cut, "", "", "", Between::Nothing, false, false, false, "", true},
        {"the record removed: whole again", Break::Cut, "\"v1\"", "", "", Between::RecordRemoved, false, false, false,
         "", true},
        {"the record corrupt: whole again", Break::Cut, "\"v1\"", "", "", Between::RecordCorrupt, false, false, false,
         "", true},
        {"a damaged partial: resumed, refused, whole again", Break::Cut, "\"v1\"", "", "", Between::PartialDamaged,
         false, false, false, "\"v1\"", true},
        {"a keyed build, a SHA-256 that fails: refused and not kept", Break::Cut, "\"v1\"", "", "", Between::Nothing,
         false, true, true, "\"v1\"", false},
    };
    // A million bytes, cut after 400 000 in the first run, so the partial holds at most 400 000.
    const std::size_t size = 1000000;
    const std::size_t cut = 400000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts with no config folder, so no partial or record is left from an earlier
        // row.
        fs::remove_all(config_dir());
        patcher().cancel_event.clear();
        const std::string first = patterned(size, 'r');
        const std::string second = c.new_version ? patterned(size, 'R') : first;
        // A keyed entry also carries the size and SHA-256. In the wrong_sha256 row the SHA-256 is
        // that of other bytes, so even a correct file fails its check.
        const auto entry_for = [&](const std::string& bytes) {
            FileEntry entry{"maps/big.bin", md5_upper(bytes)};
            if (c.keyed) {
                entry.expected_size = bytes.size();
                entry.expected_sha256 = c.wrong_sha256 ? sha256_hex("something else") : sha256_hex(bytes);
            }
            return entry;
        };
        const FileEntry first_entry = entry_for(first);
        // The partial's name is derived from the path and both digests, so a list with a new
        // digest looks for a different partial and cannot resume the old one.
        const fs::path partial = incoming() / partial_download_name(host_platform(), first_entry.path,
                                                                    first_entry.expected_hash,
                                                                    first_entry.expected_sha256);

        // One server for both runs (the same address): in the first run the
        // body breaks off after `cut` bytes, in the second it comes whole.
        std::atomic<bool> second_run{false};
        std::mutex mutex;
        std::vector<std::pair<std::string, std::string>> asked;  // by the second run: Range, If-Range
        std::atomic<std::size_t> sent{0};                         // to the second run
        std::atomic<std::size_t> sent_before{0};
        TestServer server;
        server.server().Get("/maps/big.bin", [&](const httplib::Request& request, httplib::Response& response) {
            const bool again = second_run.load();
            // In the second run, a row's second_etag, when not empty, replaces the first run's
            // ETag.
            const std::string etag = again && *c.second_etag != '\0' ? c.second_etag : c.etag;
            if (!etag.empty()) {
                response.set_header("ETag", etag);
            }
            if (*c.last_modified != '\0') {
                response.set_header("Last-Modified", c.last_modified);
            }
            if (!again) {
                if (c.how == Break::Cancel) {
                    // Cancel once the partial holds some of the body.
                    response.set_content_provider(size, "application/octet-stream",
                                                  [&](size_t offset, size_t, httplib::DataSink& sink) {
                                                      // Pieces below the cut go out as usual. The first
                                                      // call at or past 400 000 waits up to 20 s for the
                                                      // partial to hold 64 KiB, then cancels and ends the
                                                      // body.
                                                      if (offset >= cut) {
                                                          // A partial not there yet is no bytes, not
                                                          // file_size's error value.
                                                          const auto on_disk = [&] {
                                                              std::error_code error;
                                                              const auto bytes = fs::file_size(partial, error);
                                                              // On error file_size returns the largest value,
                                                              // which would end the wait at once. Counting an
                                                              // error as zero keeps waiting until the partial
                                                              // exists.
                                                              return error ? 0 : bytes;
                                                          };
                                                          for (int i = 0; i < 2000 && on_disk() < 64 * 1024;
                                                               ++i) {
                                                              std::this_thread::sleep_for(10ms);
                                                          }
                                                          patcher().cancel_event.set();
                                                          return false;
                                                      }
                                                      // Never past the cut: with 64 KiB pieces, the last
                                                      // one before 400 000 is 400 000 − 393 216 = 6 784
                                                      // bytes.
                                                      return sink.write(first.data() + offset,
                                                                        std::min<std::size_t>(64 * 1024, cut - offset));
                                                  });
                    return;
                }
                serve_cut_off(response, first, cut, sent_before);
                return;
            }
            {
                std::lock_guard guard(mutex);
                // Only the second run's requests are recorded, each as its Range and If-Range.
                asked.emplace_back(request.get_header_value("Range"), request.get_header_value("If-Range"));
            }
            // If-Range as a server honours it: a range only of the same version.
            if (request.has_header("If-Range") && request.get_header_value("If-Range") != etag &&
                request.get_header_value("If-Range") != c.last_modified) {
                // An If-Range that matches neither this answer's ETag nor its Last-Modified gets
                // the whole file, as from a server that honours If-Range.
                answer_ranges_myself(request);
            }
            // The second run's answers are never cut.
            serve_cut_off(response, second, second.size(), sent);
        });
        server.start();
        use_server(server);

        // The first run, with no retry left.
        patcher().timings.retry_delays.clear();
        {
            RecordingSink sink;
            const auto failed = patcher().download_to_staging({first_entry}, patcher().cancel_event, sink);
            // A cut with no retry left fails the file; a cancel leaves it off the failed list.
            EXPECT_EQ(failed.empty(), c.how == Break::Cancel) << format_path_list(failed);
        }
        // Only a strong ETag (one that begins with a quote) or a Last-Modified lets the broken
        // download be kept. A weak ETag alone, or no validator, keeps nothing.
        const bool kept = *c.etag == '\"' || *c.last_modified != '\0';
        ASSERT_EQ(fs::exists(partial), kept);
        ASSERT_EQ(fs::exists(partial_record_path(partial)), kept);
        const std::size_t kept_bytes = kept ? fs::file_size(partial) : 0;
        // Whatever was kept is part of the body and never more than the cut.
        EXPECT_TRUE(!kept || (kept_bytes > 0 && kept_bytes <= cut)) << kept_bytes;
        EXPECT_EQ(staged_files(), std::vector<std::string>{});
        switch (c.between) {
        case Between::Nothing:
            break;
        case Between::RecordRemoved:
            fs::remove(partial_record_path(partial));
            break;
        case Between::RecordCorrupt:
            // A record cut off in the middle of its JSON.
            write_file(partial_record_path(partial), "{\"format\": \"dorazo-partial-download\", \"versi");
            break;
        case Between::PartialDamaged: {
            std::string bytes = read_file(partial);
            // One kept byte is changed and the size stays the same, so a resume appends the rest
            // to a wrong prefix that only the digest of the whole can reveal.
            bytes[100] = static_cast<char>(bytes[100] ^ 0x55);
            write_file(partial, bytes);
            break;
        }
        }

        // The next run.
        patcher().cancel_event.clear();
        // The second run may retry, a millisecond apart.
        patcher().timings.retry_delays = {1ms, 1ms, 1ms};
        // Called as before a new run; the rows that resume show that the partial and its record
        // outlast it.
        patcher().clear_leftovers_of_earlier_runs();
        second_run = true;
        RecordingSink sink;
        LogCapture log;
        const FileEntry second_entry = entry_for(second);
        const auto failed = patcher().download_to_staging({second_entry}, patcher().cancel_event, sink);
        EXPECT_EQ(failed.empty(), c.staged) << format_path_list(failed);
        std::lock_guard guard(mutex);
        ASSERT_FALSE(asked.empty());
        if (*c.if_range != '\0') {
            // A resume asks for the bytes from the kept length on, such as "bytes=400000-" when
            // all 400 000 were kept, with the row's validator as If-Range.
            EXPECT_EQ(asked.front(), std::make_pair(fmt::format("bytes={}-", kept_bytes), std::string(c.if_range)));
        } else {
            EXPECT_EQ(asked.front(), std::make_pair(std::string(), std::string())) << "fetched from the first byte";
        }
        // Resumed, with the same version on the server and nothing touched between runs: the
        // second run's one request fetches only the missing bytes.
        const bool only_the_rest = *c.if_range != '\0' && *c.second_etag == '\0' && c.between == Between::Nothing;
        if (c.staged) {
            EXPECT_EQ(read_file(staging() / "maps" / "big.bin"), second);
            if (only_the_rest) {
                // With 400 000 bytes kept, 600 000 are sent.
                EXPECT_EQ(sent.load(), size - kept_bytes) << "only the rest is fetched";
                EXPECT_EQ(asked.size(), 1U);
            } else if (*c.if_range == '\0') {
                EXPECT_EQ(sent.load(), size);
            }
        } else {
            EXPECT_TRUE(has_message_starting(log, "ERROR - Downloaded file maps/big.bin does not match the SHA-256"));
            EXPECT_EQ(staged_files(), std::vector<std::string>{});
        }
        // Nothing stays once the file is staged, nor of a file whose digest failed.
        EXPECT_FALSE(fs::exists(incoming()));
    }
}

// The first server stops listening after sending 900 000 bytes, so the reconnect for attempt 2 is
// refused. While the client waits for attempt 3, a second server takes the same port, and the
// download finishes from the 900 000 bytes it kept.
TEST_F(StagingTest, a_server_that_refuses_the_reconnect_after_a_drop_is_retried_and_the_bytes_are_kept) {
    // The second wait is long enough for the server to come back after the refusal.
    patcher().timings.retry_delays = {1ms, 1500ms, 1500ms};
    const std::string content = patterned(1000000, 'r');
    std::atomic<std::size_t> sent{0};
    std::atomic<int> requests{0};
    // Held by pointer so that its handler can reach its own server and stop it.
    auto first = std::make_unique<TestServer>();
    TestServer* first_server = first.get();
    first->server().Get("/big.bin", [&](const httplib::Request&, httplib::Response& response) {
        ++requests;
        response.set_header("ETag", "\"v1\"");
        auto body_sent = std::make_shared<std::size_t>(0);
        response.set_content_provider(
            content.size(), "application/octet-stream",
            [&, body_sent](size_t offset, size_t length, httplib::DataSink& sink) {
                // After 900 000 bytes the handler stops its server and ends the body, so nothing
                // is listening when the client comes back.
                if (*body_sent >= 900000) {
                    first_server->server().stop();  // nothing listens when the client comes back
                    return false;
                }
                const std::size_t piece = std::min({length, std::size_t{64 * 1024}, 900000 - *body_sent});
                *body_sent += piece;
                sent += piece;
                return sink.write(content.data() + offset, piece);
            });
    });
    first->start();
    // Saved so that the second server can listen at the address the patcher already uses.
    const int port = first->port();
    use_server(*first);

    LogCapture log;
    RecordingSink sink;
    auto download = std::async(std::launch::async, [&] {
        return patcher().download_to_staging({{"big.bin", md5_upper(content)}}, patcher().cancel_event, sink);
    });
    // The reconnect was refused once the client waits for its third attempt.
    for (int i = 0; i < 2000 && !has_message_starting(log, "WARNING - Retrying download of big.bin, attempt 3, "); ++i) {
        // Up to 20 s for the warning about attempt 3, which the refused attempt 2 brings about.
        std::this_thread::sleep_for(10ms);
    }
    TestServer second;
    second.server().Get("/big.bin", [&](const httplib::Request&, httplib::Response& response) {
        ++requests;
        response.set_header("ETag", "\"v1\"");
        serve_cut_off(response, content, content.size(), sent);
    });
    // start_on fails while the port is still taken.
    ASSERT_TRUE(second.start_on(port)) << "the port came free";
    ASSERT_EQ(download.wait_for(30s), std::future_status::ready);
    const auto failed = download.get();

    EXPECT_TRUE(failed.empty()) << format_path_list(failed);
    EXPECT_EQ(read_file(staging() / "big.bin"), content);
    // Two answered requests: the first, cut at 900 000 bytes, and the third attempt, which
    // received the rest.
    EXPECT_EQ(requests.load(), 2) << "the refused attempt reached no server";
    // 900 000 bytes from the first server and 100 000 from the second.
    EXPECT_EQ(sent.load(), content.size()) << "the 900 000 bytes before the drop were kept";
    EXPECT_TRUE(has_message_starting(log, "WARNING - Retrying download of big.bin, attempt 2, "));
}

// An address the test treats as unreachable fails the file at once. Three retries a second apart
// are configured, yet none is tried, and the 3 s bound shows no delay was waited.
TEST_F(StagingTest, a_server_that_cannot_be_reached_at_the_first_attempt_fails_the_download_at_once) {
    patcher().timings.retry_delays = {1s, 1s, 1s};
    patcher().endpoints.patch_download_url = "http://127.0.0.1:1/";
    RecordingSink sink;
    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    const auto failed = patcher().download_to_staging({{"a.dll", md5_upper("a")}}, patcher().cancel_event, sink);
    EXPECT_EQ(failed, std::vector<std::string>{"a.dll"});
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << "a dead server is not waited for";
    EXPECT_FALSE(has_message_starting(log, "WARNING - Retrying download of a.dll"));
}

TEST_F(StagingTest, each_attempt_that_brings_bytes_gives_the_retries_back_within_a_bound_on_the_whole) {
    // Broken at 20, 40, 60 and 80 %: five attempts where three retries are allowed.
    const std::string content = patterned(1000000, 'b');
    // most_attempts caps all attempts at one file, while each attempt that brings bytes gives the
    // retries back.
    struct Case {
        unsigned most_attempts;
        bool staged;
        int requests;
    };
    // With a cap of 20, all five attempts run (four cut at 200 000 bytes, a fifth to the end) and
    // the file is staged. With a cap of 4, the fourth attempt is the last and the file fails.
    for (const auto& [most_attempts, staged, expected_requests] : {Case{20, true, 5}, Case{4, false, 4}}) {
        SCOPED_TRACE(most_attempts);
        fs::remove_all(staging());
        patcher().timings.most_attempts = most_attempts;
        std::atomic<std::size_t> sent{0};
        std::atomic<int> requests{0};
        TestServer server;
        server.server().Get("/broken.bin", [&](const httplib::Request&, httplib::Response& response) {
            const int attempt = ++requests;
            response.set_header("ETag", "\"v1\"");
            // Answers one to four each break off 200 000 bytes in, starting where the previous one
            // ended; the fifth is whole.
            serve_cut_off(response, content, attempt <= 4 ? 200000 : content.size(), sent);
        });
        server.start();
        use_server(server);

        RecordingSink sink;
        const auto failed =
            patcher().download_to_staging({{"broken.bin", md5_upper(content)}}, patcher().cancel_event, sink);
        EXPECT_EQ(failed.empty(), staged);
        EXPECT_EQ(requests.load(), expected_requests);
        if (staged) {
            EXPECT_EQ(read_file(staging() / "broken.bin"), content);
            EXPECT_EQ(sent.load(), content.size()) << "every attempt resumed where the last one broke off";
        }
    }
}

// The client cuts off an answer that brings fewer than 1 000 bytes a second over a 500 ms window
// and resumes it. This server's first answer drips far below that speed.
TEST_F(StagingTest, a_server_that_drips_is_cut_off_below_the_minimum_speed_and_resumed) {
    patcher().timings.minimum_speed = 1000;
    patcher().timings.minimum_speed_window = 500ms;
    const std::string content = patterned(100000, 'd');
    std::atomic<bool> release{false};
    std::atomic<int> requests{0};
    std::atomic<std::size_t> sent{0};
    TestServer server;
    server.server().Get("/drip.bin", [&](const httplib::Request& request, httplib::Response& response) {
        response.set_header("ETag", "\"v1\"");
        // The second request, or any request with a Range, gets the rest whole.
        if (++requests > 1 || request.has_header("Range")) {
            serve_cut_off(response, content, content.size(), sent);
            return;
        }
        // 20 bytes every 100 ms: 200 bytes a second, never silent for long.
        response.set_content_provider(content.size(), "application/octet-stream",
                                      [&](size_t offset, size_t, httplib::DataSink& sink) {
                                          // `release` ends a dripping body once the test is done
                                          // waiting.
                                          if (release) {
                                              return false;
                                          }
                                          std::this_thread::sleep_for(100ms);
                                          sent += 20;
                                          // 20 bytes every 100 ms is 200 bytes a second, a fifth
                                          // of the minimum. Data keeps arriving, so the
                                          // wait-for-data limit never fires.
                                          return sink.write(content.data() + offset, 20);
                                      });
    });
    server.start();
    use_server(server);

    RecordingSink sink;
    LogCapture log;
    auto download = std::async(std::launch::async, [&] {
        return patcher().download_to_staging({{"drip.bin", md5_upper(content)}}, patcher().cancel_event, sink);
    });
    const bool ended = download.wait_for(20s) == std::future_status::ready;
    release = true;  // lets a client that kept waiting go
    EXPECT_TRUE(ended) << "the dripping answer was waited for";
    const auto failed = download.get();
    EXPECT_TRUE(failed.empty()) << format_path_list(failed);
    EXPECT_EQ(read_file(staging() / "drip.bin"), content);
    // One dripping answer that was cut off, then one resumed answer.
    EXPECT_EQ(requests.load(), 2);
    // The bytes the server wrote as the client hung up may never have arrived.
    EXPECT_LE(sent.load(), content.size() + 200) << "the dripped bytes were kept";
    const auto messages = log.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
        // The retry warning names the speed limit and its window.
        return m.starts_with("WARNING - Retrying download of drip.bin, attempt 2, ") &&
               m.find("fewer than 1000 bytes a second for 0.5 seconds") != std::string::npos;
    }));
}

// The first answer announces one byte more than the 300 000 it sends, then closes, so the client
// holds the whole file but sees a break. Its resume asks for bytes from 300 000 on, the server
// answers 416, and the client checks the part it holds against the digest, which matches.
TEST_F(StagingTest, a_416_to_the_resume_of_a_part_that_already_holds_the_whole_file_stages_the_part) {
    const std::string content = patterned(300000, 'w');
    std::atomic<int> requests{0};
    std::atomic<std::size_t> sent{0};
    TestServer server;
    server.server().Get("/whole.bin", [&](const httplib::Request& request, httplib::Response& response) {
        ++requests;
        response.set_header("ETag", "\"v1\"");
        if (request.has_header("Range")) {
            // A 416 stating that the file is 300 000 bytes long.
            answer_ranges_myself(request);
            response.status = 416;
            response.set_header("Content-Range", "bytes */" + std::to_string(content.size()));
            return;
        }
        // Announces one byte more than the file, sends the file and closes:
        // the client holds the whole file but saw the connection break.
        response.set_content_provider(content.size() + 1, "application/octet-stream",
                                      [&](size_t offset, size_t length, httplib::DataSink& sink) {
                                          // Ends the body at the real end, one byte short of the
                                          // announced length.
                                          if (offset >= content.size()) {
                                              return false;
                                          }
                                          const std::size_t piece =
                                              std::min({length, std::size_t{64 * 1024}, content.size() - offset});
                                          sent += piece;
                                          return sink.write(content.data() + offset, piece);
                                      });
    });
    server.start();
    use_server(server);

    RecordingSink sink;
    const auto failed =
        patcher().download_to_staging({{"whole.bin", md5_upper(content)}}, patcher().cancel_event, sink);
    EXPECT_TRUE(failed.empty()) << format_path_list(failed);
    EXPECT_EQ(read_file(staging() / "whole.bin"), content);
    EXPECT_EQ(requests.load(), 2) << "the part was checked before it was thrown away";
    EXPECT_EQ(sent.load(), content.size()) << "the file came once";
}

TEST_F(StagingTest, each_error_status_is_retried_or_failed_at_once_as_its_kind_says) {
    // Briefly broken servers get three more attempts; the rest fail at once.
    // A busy one (429, 503) spends none: it is asked again while the run
    // makes progress, and given up after the no-progress limit. 0: that many
    // attempts or more.
    const std::pair<int, int> cases[] = {{404, 1}, {403, 1}, {410, 1}, {501, 1}, {408, 4}, {429, 0},
                                         {500, 4}, {502, 4}, {503, 0}, {504, 4}, {507, 4}};
    // A 300 ms no-progress limit ends the busy cases quickly.
    patcher().timings.no_progress_limit = 300ms;
    std::mutex mutex;
    std::map<int, int> requests;
    TestServer server;
    // The status to answer is taken from the file name: /s503.bin is answered with 503.
    server.server().Get(R"(/s(\d+)\.bin)", [&](const httplib::Request& request, httplib::Response& response) {
        const int status = std::stoi(request.matches[1].str());
        {
            std::lock_guard guard(mutex);
            ++requests[status];
        }
        response.status = status;
        response.set_content("error page", "text/plain");
    });
    server.start();
    use_server(server);

    std::vector<FileEntry> files;
    // One file per status, named after it.
    for (const auto& [status, attempts] : cases) {
        files.push_back({"s" + std::to_string(status) + ".bin", md5_upper("x")});
    }
    RecordingSink sink;
    LogCapture log;
    const auto failed = patcher().download_to_staging(files, patcher().cancel_event, sink);
    EXPECT_EQ(failed.size(), std::size(cases)) << "a file fails once its retries are spent";
    EXPECT_EQ(staged_files(), std::vector<std::string>{});
    const auto messages = log.messages();
    std::lock_guard guard(mutex);
    for (const auto& [status, attempts] : cases) {
        const std::string path = "s" + std::to_string(status) + ".bin";
        // A busy status is asked at least twice and ends in an error that names both the status
        // and the no-progress limit.
        if (attempts == 0) {
            EXPECT_GE(requests[status], 2) << path;
            EXPECT_TRUE(has_message_starting(log, "ERROR - Error downloading " + path + ": HTTP status " +
                                                      std::to_string(status)) &&
                        std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
                            return m.starts_with("ERROR - Error downloading " + path) &&
                                   m.find("(the no-progress limit)") != std::string::npos;
                        }))
                << path;
        } else {
            // Other statuses give an exact count: 1 for a status that fails at once, 4 for one
            // allowed three retries.
            EXPECT_EQ(requests[status], attempts) << path;
        }
        const auto retries = std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
            return m.starts_with("WARNING - Retrying download of " + path + ", attempt ");
        });
        // Every attempt after the first is preceded by exactly one retry warning.
        EXPECT_EQ(retries, requests[status] - 1) << path;
        EXPECT_TRUE(has_message_starting(log, "ERROR - Error downloading " + path + ": HTTP status " +
                                                  std::to_string(status)))
            << path;
    }
}

// The first answer is a 503 with a Retry-After, and the second attempt succeeds. The retry warning
// shows which delay was used: asking for 1 s gives a wait of at least 1 s, while 31 s, or an HTTP
// date, leaves the usual 0.001 s.
TEST_F(StagingTest, a_short_retry_after_replaces_the_delay_and_a_long_one_does_not) {
    const std::pair<const char*, const char*> cases[] = {
        // Never sooner than asked, and spread by up to half.
        {"1", "in 1"},
        {"31", "in 0.001 s, "},
        {"Wed, 21 Oct 2015 07:28:00 GMT", "in 0.001 s, "},
    };
    for (const auto& [retry_after, wait] : cases) {
        SCOPED_TRACE(retry_after);
        fs::remove_all(staging());
        std::atomic<int> attempts{0};
        TestServer server;
        server.server().Get("/busy.bin", [&](const httplib::Request&, httplib::Response& response) {
            if (++attempts == 1) {
                response.status = 503;
                response.set_header("Retry-After", retry_after);
                return;
            }
            response.set_content("ready", "application/octet-stream");
        });
        server.start();
        use_server(server);

        RecordingSink sink;
        LogCapture log;
        EXPECT_TRUE(
            patcher().download_to_staging({{"busy.bin", md5_upper("ready")}}, patcher().cancel_event, sink).empty());
        EXPECT_TRUE(has_message_starting(log, std::string("WARNING - Retrying download of busy.bin, attempt 2, ") + wait));
        EXPECT_EQ(read_file(staging() / "busy.bin"), "ready");
    }
}

// A server that always answers 503, with a 60 s backoff. The cancel is set once the first retry
// warning is out, and the download must return at once with nothing staged, nothing failed and no
// progress.
TEST_F(StagingTest, cancel_during_a_backoff_returns_at_once) {
    patcher().timings.retry_delays = {60s};
    TestServer server;
    server.server().Get("/busy.bin", [](const httplib::Request&, httplib::Response& response) {
        response.status = 503;
    });
    server.start();
    use_server(server);

    RecordingSink sink;
    LogCapture log;
    auto download = std::async(std::launch::async, [&] {
        return patcher().download_to_staging({{"busy.bin", md5_upper("x")}}, patcher().cancel_event, sink);
    });
    // The backoff has begun once its WARNING line is out.
    for (int i = 0; i < 2000 && !has_message_starting(log, "WARNING - Retrying download of busy.bin, attempt 2"); ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(has_message_starting(log, "WARNING - Retrying download of busy.bin, attempt 2, in "));
    patcher().cancel_event.set();
    ASSERT_EQ(download.wait_for(30s), std::future_status::ready) << "the 60 s wait must end with the cancellation";
    EXPECT_TRUE(download.get().empty());
    EXPECT_EQ(staged_files(), std::vector<std::string>{});
    EXPECT_EQ(temporaries_in_flight(), 0U);
    EXPECT_TRUE(sink.progress().empty());
}

// Three good files are held at the server until all three workers have one in flight, so each
// worker has its own open connection. The fourth file, which stalls, then goes out on one of them,
// and with one attempt and a 5 s wait for data it must fail well before the stall ends.
TEST_F(StagingTest, every_download_of_a_worker_has_the_wait_for_data_limit_also_on_its_reused_connection) {
    // Long enough for the three good requests to meet at the server on a busy
    // machine (they wait for each other, and their wait is under this limit too).
    patcher().timings.read_timeout = 5s;
    // One attempt: the limit itself is under test, not the retries.
    patcher().timings.retry_delays.clear();
    std::atomic<bool> release{false};
    // Ends as soon as the download gave up; the bound only keeps a broken
    // client from holding the test forever.
    const auto stall = [&release] {
        // Up to 30 s of stall, cut short once `release` is set.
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
                // The client's port identifies the connection the request came on.
                good_ports.insert(request.remote_port);
            }
            // Held until all three are in, so that each worker has one.
            for (int i = 0; i < 2000 && good_requests_in() < 3; ++i) {
                // At most 20 s for the three good requests to meet.
                std::this_thread::sleep_for(10ms);
            }
            // The body is the request path, which is what the listed digests of "/a.bin" and the
            // others are taken from.
            response.set_content(request.path, "application/octet-stream");
        });
    }
    // No headers at all.
    server.server().Get("/stall.bin", [&](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard guard(ports_mutex);
            // The port of the stalled request's connection, compared with the good ones below.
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
        // Headers go out, then the provider stalls, and returning false ends the body.
        response.set_content_provider(1000, "application/octet-stream", [&](size_t, size_t, httplib::DataSink&) {
            stall();
            return false;
        });
    });
    server.start();
    use_server(server);

    // Two kinds of stall: no answer at all, and headers with no body.
    for (const char* stalled : {"stall.bin", "silent.bin"}) {
        SCOPED_TRACE(stalled);
        // Reset for each kind, so that each pass checks only its own connections.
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
        // Lets the stalled handler return.
        release = true;

        // Only the stalled file fails; the three good ones are staged.
        EXPECT_EQ(failed, std::vector<std::string>{stalled});
        // Without the limit the stalled server holds the download for 30 s.
        EXPECT_LT(elapsed, 20s) << "the wait for data is limited on a reused connection too";
        std::lock_guard guard(ports_mutex);
        ASSERT_TRUE(stalled_port.has_value());
        // The stalled request came on a connection that had already carried a good download, so
        // the limit held on a reused connection.
        EXPECT_TRUE(good_ports.contains(*stalled_port)) << "the stalled download must reuse a connection";
    }
    // Both passes stage the same three good files.
    EXPECT_EQ(staged_files(), (std::vector<std::string>{"a.bin", "b.bin", "c.bin"}));
}

// Two files named readme.txt in different folders download at once. Each answer pauses after its
// first piece until both temporaries named temp_readme.txt exist, so their temporary files must
// not share a path.
TEST_F(StagingTest, downloads_in_flight_with_the_same_file_name_do_not_collide) {
    const std::size_t size = 512 * 1024;
    const std::string first(size, '1');
    const std::string second(size, '2');
    std::atomic<int> started{0};
    std::atomic<std::size_t> temporaries_seen{0};
    TestServer server;
    server.server().Get(R"(/(a|b)/readme\.txt)", [&](const httplib::Request& request, httplib::Response& response) {
        // The folder in the path picks the body: a/ gets ones, b/ gets twos.
        const std::string& body = request.matches[1] == "a" ? first : second;
        response.set_content_provider(size, "text/plain", [&](size_t offset, size_t, httplib::DataSink& sink) {
            const std::size_t piece = std::min<std::size_t>(64 * 1024, size - offset);
            if (!sink.write(body.data() + offset, piece)) {
                return false;
            }
            if (offset == 0) {
                // Both bodies are under way before either goes on.
                ++started;
                // Up to 20 s until both bodies have begun and two temporaries are in flight.
                for (int i = 0; i < 2000 && (started < 2 || temporaries_in_flight("temp_readme.txt") < 2); ++i) {
                    std::this_thread::sleep_for(10ms);
                }
                // The largest count seen by either answer.
                temporaries_seen = std::max<std::size_t>(temporaries_seen, temporaries_in_flight("temp_readme.txt"));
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
    // Two temporaries existed at once, each filled with its own body.
    EXPECT_EQ(temporaries_seen.load(), 2U);
    EXPECT_EQ(read_file(staging() / "a" / "readme.txt"), first);
    EXPECT_EQ(read_file(staging() / "b" / "readme.txt"), second);
}

TEST_F(StagingTest, each_worker_keeps_its_connection_between_downloads) {
    std::mutex mutex;
    std::vector<int> ports;
    TestServer server;
    // Lets one connection carry up to 100 requests, more than the twelve here.
    server.server().set_keep_alive_max_count(100);
    server.server().Get(R"(/file(\d+)\.dat)", [&](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard guard(mutex);
            // The client's port identifies the connection.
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
    // Twelve files over three workers: at most three distinct client ports means each worker
    // reused its connection.
    EXPECT_LE(connections.size(), 3U) << "one connection per worker, reused for its next downloads";
}

}  // namespace
}  // namespace dorazo::test
