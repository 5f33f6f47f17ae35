/*
 * Exercises the MD5 helper, file hashing, retry-after parsing, path percent-encoding and the HTTP
 * client, the last against a local TestServer. Each HTTP test registers cpp-httplib routes on
 * server.server(), calls start(), then drives an HttpClient through get or get_streamed with
 * HttpRequestOptions. It checks either the returned HttpResponse or which flags the thrown
 * HttpError carries: status, aborted, interrupted, unreachable or retry_after. Handlers run on
 * server threads and share state with the test thread through atomics, mutexes and a condition
 * variable. They use it to record client ports, count bytes served, or wait until the client has
 * taken an answer.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <vector>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/http_client.h"
#include "app/md5.h"
#include "app/platform.h"
#include "client/hashing.h"
#include "tests/support/test_support.h"

namespace dorazo {
namespace {

namespace fs = std::filesystem;
using test::TestServer;

// Checks md5_hex_upper against three fixed inputs: an empty string, a short string and an
// 80-character digit string. Each has its expected digest in upper-case hex.
TEST(Md5, matches_the_reference_vectors) {
    const std::pair<std::string, const char*> cases[] = {
        {"", "D41D8CD98F00B204E9800998ECF8427E"},
        {"abc", "900150983CD24FB0D6963F7D28E17F72"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57EDF4A22BE3C955AC49DA2E2107B67A"},
    };
    for (const auto& [text, digest] : cases) {
        // The input is streamed into the failure message so a mismatch names its case.
        EXPECT_EQ(md5_hex_upper(text), digest) << text;
    }
}

// Gives each test its own sandbox() directory through SandboxedTest.
class HashFileTest : public test::SandboxedTest {};

TEST_F(HashFileTest, hashes_across_chunk_boundaries_and_reports_unreadable_files) {
    // 4096 * 3 + 17 = 12305 bytes: three full 4096-byte blocks plus a 17-byte tail, so a reader
    // working in such blocks must handle a partial last block.
    std::string content(4096 * 3 + 17, 'x');
    for (std::size_t i = 0; i < content.size(); ++i) {
        // i * 7 truncated to char gives bytes that vary and repeat every 256 positions, so a
        // dropped or reordered block would change the digest.
        content[i] = static_cast<char>(i * 7);
    }
    test::write_file(sandbox() / "file.bin", content);
    // The digest read from disk must equal the in-memory digest of the same bytes.
    EXPECT_EQ(compute_file_hash(sandbox() / "file.bin"), md5_hex_upper(content));

    // log.messages() later returns what was logged while this capture lives.
    test::LogCapture log;
    // Kept as std::string so the expected log line can be built by concatenation.
    const std::string missing = from_fs_path(sandbox() / "missing.bin");
    EXPECT_EQ(compute_file_hash(missing), std::nullopt);
    EXPECT_EQ(compute_file_hash(sandbox()), std::nullopt) << "a folder cannot be hashed";
    const auto messages = log.messages();
    // rfind(prefix, 0) == 0 is a starts-with test; only the prefix is matched because the reason
    // after ": " varies, and any captured line may match.
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [&](const std::string& m) {
        return m.rfind("ERROR - Failed to compute hash for " + missing + ": ", 0) == 0;
    }));
}

// Covers a 200 with body and content type, a followed redirect, a 404 raising HttpError by default
// or returning with fail_on_error_status off, a 1 MiB stream, and a stream stopped by its
// receiver.
TEST(HttpClient, statuses_redirects_and_streams) {
    TestServer server;
    server.server().Get("/ok", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("hello", "text/plain; charset=utf-8");
    });
    server.server().Get("/missing", [](const httplib::Request&, httplib::Response& response) {
        response.status = 404;
        response.set_content("not here", "text/plain");
    });
    server.server().Get("/moved", [](const httplib::Request&, httplib::Response& response) {
        response.set_redirect("/ok");
    });
    server.server().Get("/big", [](const httplib::Request&, httplib::Response& response) {
        // 1 << 20 = 1,048,576 bytes, checked below by size only.
        response.set_content(std::string(1 << 20, 'b'), "application/octet-stream");
    });
    server.start();

    HttpClient client;
    const HttpResponse ok = client.get(server.url("/ok"));
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(ok.body, "hello");
    EXPECT_EQ(ok.content_type, "text/plain; charset=utf-8");
    // The redirect to /ok is followed, so the body is /ok's.
    EXPECT_EQ(client.get(server.url("/moved")).body, "hello");

    try {
        (void)client.get(server.url("/missing"));
        // Reached only if get returned normally for the 404.
        ADD_FAILURE() << "404 must fail";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.status(), 404);
    }
    HttpRequestOptions lenient;
    lenient.fail_on_error_status = false;
    // With fail_on_error_status false, the 404 comes back as a response instead of an HttpError.
    EXPECT_EQ(client.get(server.url("/missing"), lenient).status, 404);

    std::string received;
    (void)client.get_streamed(server.url("/big"), [&](std::string_view bytes) {
        received.append(bytes);
        // Returning true asks for the next block.
        return true;
    });
    EXPECT_EQ(received.size(), std::size_t{1} << 20);

    std::size_t before_stop = 0;
    try {
        (void)client.get_streamed(server.url("/big"), [&](std::string_view bytes) {
            before_stop += bytes.size();
            // Returning false on the first block stops the transfer, which must surface as an
            // HttpError with aborted() set.
            return false;
        });
        ADD_FAILURE() << "a stopped stream must fail";
    } catch (const HttpError& error) {
        EXPECT_TRUE(error.aborted());
    }
    // A positive count shows the receiver was called before the stop took effect.
    EXPECT_GT(before_stop, 0u);
    EXPECT_EQ(client.get(server.url("/ok")).body, "hello") << "the client stays usable";
}

TEST(HttpClient, an_exception_from_the_receiver_stops_the_transfer_and_reaches_the_caller_as_itself) {
    // The receiver's own type, which no transport could make up.
    struct DiskFull {
        // Holds the size of the block being handled when the receiver threw.
        std::size_t received = 0;
    };
    // Far more than the socket buffers hold, so a transfer that went on would show.
    const std::size_t size = 64 * 1024 * 1024;
    // Written from the server's handler thread and read by the test thread, hence atomic.
    std::atomic<std::size_t> served{0};
    TestServer server;
    server.server().Get("/big", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(size, "application/octet-stream",
                                      [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          // Each call writes at most 64 KiB, and min keeps the
                                          // last piece inside size; serving all 64 MiB takes 1024
                                          // calls.
                                          const std::string piece(std::min<std::size_t>(64 * 1024, size - offset), 'x');
                                          served += piece.size();
                                          // The write result is returned, so a failed write ends
                                          // the provider and served stops growing.
                                          return sink.write(piece.data(), piece.size());
                                      });
    });
    server.server().Get("/ok", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("hello", "text/plain");
    });
    server.start();

    HttpClient client;
    std::size_t calls = 0;
    try {
        (void)client.get_streamed(server.url("/big"), [&](std::string_view bytes) -> bool {
            ++calls;
            // Throws on the very first block, so calls must stay at 1.
            throw DiskFull{bytes.size()};
        });
        ADD_FAILURE() << "the receiver's exception must reach the caller";
    } catch (const DiskFull& failure) {
        EXPECT_GT(failure.received, 0U);
    }
    EXPECT_EQ(calls, 1U) << "no block is handed on after the receiver threw";
    // served staying below 64 MiB shows the server stopped producing once the client gave up.
    EXPECT_LT(served.load(), size) << "the transfer stopped";
    EXPECT_EQ(client.get(server.url("/ok")).body, "hello") << "the client stays usable";
}

// Checks that custom request headers go out and that on_head fires once, before any body block,
// with status, ETag, Last-Modified and Content-Range. It also fires for an empty body but not for
// an error status that raises. A body cut short is reported as interrupted.
TEST(HttpClient, request_headers_go_out_and_the_response_head_arrives_before_the_body) {
    TestServer server;
    server.server().Get("/part", [](const httplib::Request& request, httplib::Response& response) {
        // cpp-httplib would slice the body for the Range header itself.
        const_cast<httplib::Request&>(request).ranges.clear();
        response.status = 206;
        response.set_header("ETag", "\"v7\"");
        response.set_header("Last-Modified", "Wed, 21 Oct 2015 07:28:00 GMT");
        response.set_header("Content-Range", "bytes 5-9/10");
        // The body echoes the two request headers joined by '|', showing they were sent as set.
        response.set_content(request.get_header_value("Range") + "|" + request.get_header_value("If-Range"),
                             "text/plain");
    });
    server.server().Get("/empty", [](const httplib::Request&, httplib::Response& response) {
        response.set_header("ETag", "W/\"e\"");
    });
    server.server().Get("/busy", [](const httplib::Request&, httplib::Response& response) {
        response.status = 503;
        response.set_header("Retry-After", "7");
    });
    server.server().Get("/cut", [](const httplib::Request&, httplib::Response& response) {
        // Declares 1,000,000 bytes but sends only 1000 before returning false, so the body ends
        // short of its length.
        response.set_content_provider(1000000, "application/octet-stream",
                                      [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                          if (offset > 0) {
                                              return false;  // the connection closes mid-body
                                          }
                                          const std::string part(1000, 'c');
                                          return sink.write(part.data(), part.size());
                                      });
    });
    server.start();

    HttpClient client;
    std::vector<std::string> events;
    HttpRequestOptions options;
    options.headers = {{"Range", "bytes=5-"}, {"If-Range", "\"v7\""}};
    // Each head becomes one event string, so its order relative to body events can be compared.
    options.on_head = [&](const HttpResponse& head) {
        events.push_back(fmt::format("head {} {} {} {}", head.status, head.etag, head.last_modified,
                                     head.content_range));
    };
    (void)client.get_streamed(
        server.url("/part"),
        [&](std::string_view bytes) {
            events.push_back(fmt::format("body {}", bytes));
            return true;
        },
        options);
    // Exactly one head event must come before the single body event.
    EXPECT_EQ(events, (std::vector<std::string>{
                          "head 206 \"v7\" Wed, 21 Oct 2015 07:28:00 GMT bytes 5-9/10",
                          "body bytes=5-|\"v7\"",
                      }));

    events.clear();
    // Headers are dropped so the later requests carry no Range.
    options.headers.clear();
    (void)client.get_streamed(server.url("/empty"), [&](std::string_view) { return true; }, options);
    // last_modified and content_range are empty here, so formatting "W/\"e\"", "" and "" leaves
    // two trailing spaces.
    EXPECT_EQ(events, std::vector<std::string>{"head 200 W/\"e\"  "}) << "an empty body has its head too";

    events.clear();
    try {
        (void)client.get_streamed(server.url("/busy"), [&](std::string_view) { return true; }, options);
        ADD_FAILURE() << "503 must fail";
    } catch (const HttpError& error) {
        EXPECT_EQ(error.status(), 503);
        // retry_after() returns the raw header text.
        EXPECT_EQ(error.retry_after(), "7");
        // An error status is not an interrupted transfer.
        EXPECT_FALSE(error.interrupted());
    }
    EXPECT_TRUE(events.empty()) << "no head for an error status that raises";

    try {
        (void)client.get_streamed(server.url("/cut"), [&](std::string_view) { return true; }, options);
        ADD_FAILURE() << "a body cut short must fail";
    } catch (const HttpError& error) {
        // interrupted() marks the short body; aborted() stays false because neither the receiver
        // nor the caller stopped it.
        EXPECT_TRUE(error.interrupted()) << error.what();
        EXPECT_FALSE(error.aborted());
    }
}

// parse_retry_after accepts only non-negative whole seconds, with surrounding spaces allowed;
// empty, negative, fractional and date forms give nullopt.
TEST(HttpClient, retry_after_is_read_as_whole_seconds_only) {
    const std::pair<const char*, std::optional<long>> cases[] = {
        {"0", 0}, {"7", 7}, {" 30 ", 30}, {"", std::nullopt}, {"-1", std::nullopt}, {"1.5", std::nullopt},
        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
    };
    for (const auto& [text, seconds] : cases) {
        const std::optional<std::chrono::seconds> parsed = parse_retry_after(text);
        // Presence is compared first; the count is compared only when both sides have a value.
        EXPECT_EQ(parsed.has_value(), seconds.has_value()) << text;
        if (parsed && seconds) {
            EXPECT_EQ(parsed->count(), *seconds) << text;
        }
    }
}

TEST(HttpClient, refused_connections_and_stalled_servers_fail) {
    HttpClient refused;
    // Loopback port 1 is used as an address whose connection is refused, which must raise
    // HttpError.
    EXPECT_THROW((void)refused.get("http://127.0.0.1:1/"), HttpError);

    // The stalled handlers end as soon as the client gave up, so the test
    // never waits for a stall to run out; the bound is far above the limit.
    std::atomic<bool> release{false};
    // Sleeps in 10 ms steps, at most 3000 of them (30 s), or until release is set.
    const auto stall = [&release] {
        for (int i = 0; i < 3000 && !release; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    std::mutex ports_mutex;
    std::vector<int> client_ports;  // the client's end of each request's connection
    TestServer server;
    // Recording this port too lets a reused connection show up as two equal ports.
    server.server().Get("/ok", [&](const httplib::Request& request, httplib::Response& response) {
        std::lock_guard guard(ports_mutex);
        client_ports.push_back(request.remote_port);
        response.set_content("ok", "text/plain");
    });
    // No headers at all.
    server.server().Get("/stall", [&](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard guard(ports_mutex);
            client_ports.push_back(request.remote_port);
        }
        stall();
        response.set_content("late", "text/plain");
    });
    // Headers, then nothing.
    server.server().Get("/silent-body", [&](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard guard(ports_mutex);
            client_ports.push_back(request.remote_port);
        }
        // Headers with a declared length of 1000 go out; then the provider stalls and writes
        // nothing.
        response.set_content_provider(1000, "application/octet-stream",
                                      [&](std::size_t, std::size_t, httplib::DataSink&) {
                                          stall();
                                          return false;
                                      });
    });
    server.start();

    struct Case {
        const char* path;
        bool after_a_good_request;  // the stalled request reuses the first one's connection
    };
    const Case cases[] = {
        {"/stall", false},
        {"/silent-body", false},
        {"/stall", true},
        {"/silent-body", true},
    };
    // Each case uses a new client, so connection reuse can come only from the /ok request in the
    // same case.
    for (const auto& [path, after_a_good_request] : cases) {
        SCOPED_TRACE(testing::Message() << path << (after_a_good_request ? " on a reused connection" : ""));
        // Reset because the previous case left release true.
        release = false;
        {
            std::lock_guard guard(ports_mutex);
            client_ports.clear();
        }
        HttpClient client;
        HttpRequestOptions options;
        // A 1 s read timeout; the 3 s bound below leaves margin while staying far under the 30 s
        // stall.
        options.read_timeout = std::chrono::seconds(1);
        if (after_a_good_request) {
            EXPECT_EQ(client.get(server.url("/ok"), options).body, "ok");
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_THROW((void)client.get(server.url(path), options), HttpError);
        const auto took = std::chrono::steady_clock::now() - start;
        // Set as soon as the client gave up, so the still-stalled handler thread returns.
        release = true;
        EXPECT_LT(took, std::chrono::seconds(3)) << "the wait for data is limited";
        if (after_a_good_request) {
            std::lock_guard guard(ports_mutex);
            // ASSERT ends the case on a wrong count, so client_ports[1] is never read out of
            // range.
            ASSERT_EQ(client_ports.size(), 2u);
            EXPECT_EQ(client_ports[0], client_ports[1]) << "the second request must reuse the connection";
        }
    }
}

TEST(HttpClient, a_refused_connection_and_an_unknown_name_are_unreachable_servers) {
    // A refused loopback port and a name under the reserved .invalid domain, which never resolves.
    for (const char* url : {"http://127.0.0.1:1/", "http://no-such-host.invalid/"}) {
        SCOPED_TRACE(url);
        HttpClient client;
        try {
            (void)client.get(url);
            ADD_FAILURE() << "no error";
        } catch (const HttpError& error) {
            // Both must be flagged unreachable and not interrupted.
            EXPECT_TRUE(error.unreachable()) << error.what();
            EXPECT_FALSE(error.interrupted());
        }
    }
}

// A server whose body runs past its Content-Length: the excess comes with the
// body, or only once the client has taken the answer and moved on to its next
// request on the same connection, where it reads the excess where that
// request's answer belongs.
TEST(HttpClient, a_body_longer_than_its_length_never_spoils_the_next_answer) {
    std::mutex mutex;
    std::condition_variable answer_taken_changed;
    bool answer_taken = false;
    // Chooses whether the handler writes the excess right after the body or waits until the test
    // sets answer_taken.
    bool excess_after_the_answer = false;
    std::vector<int> client_ports;
    TestServer server;
    server.server().Get("/long", [&](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard guard(mutex);
            client_ports.push_back(request.remote_port);
        }
        // Declares 5 bytes, writes "hello", then 11 more bytes past the declared length.
        response.set_content_provider(5, "application/octet-stream",
                                      [&](std::size_t, std::size_t, httplib::DataSink& sink) {
                                          sink.write("hello", 5);
                                          std::unique_lock lock(mutex);
                                          // Only in the late pass; wait_for caps the wait at 30 s,
                                          // so the handler cannot hang if the notify never comes.
                                          if (excess_after_the_answer) {
                                              // A busy client that reads late would otherwise take the
                                              // excess in the same read as the body.
                                              answer_taken_changed.wait_for(lock, std::chrono::seconds(30),
                                                                            [&] { return answer_taken; });
                                          }
                                          // Unlocked before writing, so the test thread can take
                                          // the mutex meanwhile.
                                          lock.unlock();
                                          sink.write("EXTRA-BYTES", 11);
                                          return true;
                                      });
    });
    // The regex captures one digit, echoed back as "next1" or "next2".
    server.server().Get(R"(/next(\d))", [&](const httplib::Request& request, httplib::Response& response) {
        {
            std::lock_guard guard(mutex);
            client_ports.push_back(request.remote_port);
        }
        response.set_content("next" + request.matches[1].str(), "application/octet-stream");
    });
    server.start();

    for (const bool late : {false, true}) {
        SCOPED_TRACE(late ? "excess after the answer" : "excess with the body");
        {
            std::lock_guard guard(mutex);
            client_ports.clear();
            excess_after_the_answer = late;
            answer_taken = false;
        }
        HttpClient client;
        // Only the first 5 bytes are the answer.
        EXPECT_EQ(client.get(server.url("/long")).body, "hello");
        {
            std::lock_guard guard(mutex);
            // Set under the lock, then notified, so the waiting handler cannot miss the change.
            answer_taken = true;
        }
        answer_taken_changed.notify_all();
        // Any HttpError here means the excess spoiled a later answer.
        try {
            EXPECT_EQ(client.get(server.url("/next1")).body, "next1") << "the excess is not the answer";
            EXPECT_EQ(client.get(server.url("/next2")).body, "next2");
        } catch (const HttpError& error) {
            ADD_FAILURE() << error.what();
        }
        if (late) {
            // The client read the excess where an answer belongs: a framing error.
            std::lock_guard guard(mutex);
            // At least three requests, /long, /next1 and /next2, must have reached the server.
            ASSERT_GE(client_ports.size(), 3U);
            // A different port on the last request than on the first shows the client left the
            // connection that carried the excess.
            EXPECT_NE(client_ports.back(), client_ports.front()) << "the connection out of step is never used again";
        }
    }
}

TEST(HttpClient, wait_for_data_is_enforced_after_part_of_the_body_and_stops_on_request) {
    // Headers and a first block, then silence: the wait for the next block runs out.
    TestServer server;
    server.server().Get("/trickle", [](const httplib::Request&, httplib::Response& response) {
        response.set_content_provider(
            1000, "application/octet-stream", [](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                // The first call sends 5 bytes; later calls sleep 3.5 s and end the body, a gap
                // longer than the 1 s read timeout.
                if (offset == 0) {
                    sink.write("first", 5);
                    return true;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(3500));
                return false;
            });
    });
    server.start();

    HttpClient client;
    HttpRequestOptions options;
    options.read_timeout = std::chrono::seconds(1);
    auto start = std::chrono::steady_clock::now();
    EXPECT_THROW((void)client.get_streamed(server.url("/trickle"), [](std::string_view) { return true; }, options),
                 HttpError);
    // Under 3 s shows the timeout fired before the 3.5 s silence ended.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));

    std::atomic<bool> stop{false};
    // Raised to 30 s so only stop_requested can end the second request early.
    options.read_timeout = std::chrono::seconds(30);
    options.stop_requested = [&stop] { return stop.load(); };
    // Sets stop from another thread after 300 ms, while the client is waiting for the next block.
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
    });
    start = std::chrono::steady_clock::now();
    try {
        (void)client.get_streamed(server.url("/trickle"), [](std::string_view) { return true; }, options);
        ADD_FAILURE() << "a stopped request must fail";
    } catch (const HttpError& error) {
        // A requested stop is reported as aborted, like a receiver returning false.
        EXPECT_TRUE(error.aborted());
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
    // Joined before stop and the thread leave scope, since destroying a joinable std::thread calls
    // std::terminate.
    stopper.join();
}

// Letters, digits, '_', '.', '-', '~' and '/' stay as they are. A space, %, +, #, ?, a backslash
// and bytes above ASCII each become '%' plus two upper-case hex digits.
TEST(HttpClient, percent_encodes_path_bytes) {
    const std::pair<const char*, const char*> cases[] = {
        {"Resources/SlideShow/Escape to Norrath.mp3", "Resources/SlideShow/Escape%20to%20Norrath.mp3"},
        {"a_b.c-d~e/f", "a_b.c-d~e/f"},
        {"100%+#?\\", "100%25%2B%23%3F%5C"},
        {"caf\xC3\xA9", "caf%C3%A9"},
    };
    for (const auto& [path, encoded] : cases) {
        EXPECT_EQ(percent_encode_path(path), encoded);
    }
}

}  // namespace
}  // namespace dorazo
