// Several mirrors of the patch server: their addresses, the choice of mirror
// for each download, the mirrors set aside when they refuse, stall or serve
// a wrong body, the lists from the first mirror that answers, and requests
// every cache on the way answers correctly. Real loopback servers and folders.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#ifdef DORAZO_TEST_GZIP
#include <zlib.h>
#endif

#include "app/bounded_fetch.h"
#include "app/constants.h"
#include "app/endpoints.h"
#include "app/platform.h"
#include "app/retry_policy.h"
#include "app/settings.h"
#include "app/sha256.h"
#include "app/signature.h"
#include "patcher/download.h"
#include "patcher/mirrors.h"
#include "patcher/patcher.h"
#include "tests/support/signed_release.h"
#include "tests/support/test_support.h"

namespace dorazo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LogCapture;
using test::md5_upper;
using test::read_file;
using test::RecordingSink;
using test::running_under_wine;
using test::ScopedEnvironment;
using test::TestServer;
using test::write_file;

// No server listens there: a connection is refused at once.
constexpr const char* DEAD_MIRROR = "http://127.0.0.1:1/";

// Counts the captured messages that start with `prefix` and end with `ending`. The default empty
// ending matches every message, so one argument counts by prefix alone.
std::size_t count_messages(const LogCapture& log, std::string_view prefix, std::string_view ending = {}) {
    const auto messages = log.messages();
    return static_cast<std::size_t>(std::count_if(messages.begin(), messages.end(), [&](const std::string& m) {
        return m.starts_with(prefix) && m.ends_with(ending);
    }));
}

// The variable holds one or more addresses separated by spaces or tabs, with outer whitespace
// ignored. Each gets a trailing slash, duplicates are dropped, and order is kept. The first
// address also becomes patch_download_url and the base of csv_url.
TEST(MirrorAddresses, several_addresses_in_the_environment_are_mirrors_tried_in_their_order) {
    struct Case {
        const char* value;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"http://a.example/", {"http://a.example/"}},
        {"http://a.example", {"http://a.example/"}},
        {"http://a.example/ http://b.example:8080/patch\thttp://c.example/x/",
         {"http://a.example/", "http://b.example:8080/patch/", "http://c.example/x/"}},
        {"  http://a.example/   http://b.example/  ", {"http://a.example/", "http://b.example/"}},
        {"http://a.example/ http://a.example/", {"http://a.example/"}},
    };
    for (const auto& [value, expected] : cases) {
        ScopedEnvironment environment("DORAZO_PATCH_DOWNLOAD_URL", std::string(value));
        const Endpoints endpoints = configured_endpoints();
        EXPECT_EQ(endpoints.patch_servers(), expected) << value;
        EXPECT_EQ(endpoints.patch_download_url, expected.front()) << value;
        EXPECT_EQ(endpoints.csv_url(), expected.front() + std::string(CSV_FILENAME)) << value;
    }
    // An empty or blank value yields no address, so the built-in servers are used instead.
    for (const char* nothing : {"", "   "}) {
        ScopedEnvironment environment("DORAZO_PATCH_DOWNLOAD_URL", std::string(nothing));
        EXPECT_EQ(configured_endpoints().patch_servers(), default_endpoints().patch_servers()) << "'" << nothing << "'";
    }
}

TEST(MirrorAddresses, the_build_settings_hosts_become_base_addresses_in_their_order) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"", {}},
        {"b.example", {"http://b.example/"}},
        {"b.example c.example:8080", {"http://b.example/", "http://c.example:8080/"}},
        {"b.example;c.example", {"http://b.example/", "http://c.example/"}},
        {" b.example ;\tc.example; ", {"http://b.example/", "http://c.example/"}},
    };
    for (const auto& [hosts, expected] : cases) {
        EXPECT_EQ(base_addresses_of_hosts(hosts), expected) << "'" << hosts << "'";
    }
    const Endpoints built_in = default_endpoints();
    EXPECT_EQ(built_in.patch_servers().front(), PATCH_DOWNLOAD_URL);
    // The built-in list is PATCH_DOWNLOAD_URL first, followed by one base address for each host in
    // PATCH_MIRROR_HOSTS.
    EXPECT_EQ(built_in.patch_servers().size(), 1 + base_addresses_of_hosts(PATCH_MIRROR_HOSTS).size());
}

// On Windows, backslashes in a path become slashes. Each segment is percent-encoded (space %20, +
// %2B, ? %3F) while the slashes between segments stay. With with_digest, the entry's MD5 is added
// as ?md5=; an entry with a SHA-256 (its fourth field) gets ?sha256= instead. Without with_digest
// there is no query.
TEST(GameFileAddress, carries_the_expected_digest_as_a_query_and_keeps_the_path_encoding) {
    const std::string md5 = "0123456789ABCDEF0123456789ABCDEF";
    struct Case {
        Platform platform;
        FileEntry entry;
        bool with_digest;
        std::string expected;
    };
    const Case cases[] = {
        {Platform::Windows, {R"(Resources\Escape to Norrath.mp3)", md5}, true,
         "http://h/Resources/Escape%20to%20Norrath.mp3?md5=" + md5},
        {Platform::Posix, {"maps/a b+c?.txt", md5}, true, "http://h/maps/a%20b%2Bc%3F.txt?md5=" + md5},
        {Platform::Posix, {"a.dll", md5}, false, "http://h/a.dll"},
        {Platform::Windows, {R"(maps\a b.txt)", md5}, false, "http://h/maps/a%20b.txt"},
        // With a release statement, its SHA-256 keys the caches.
        {Platform::Posix, {"a.dll", md5, 5, std::string(64, 'e')}, true, "http://h/a.dll?sha256=" + std::string(64, 'e')},
    };
    for (const auto& [platform, entry, with_digest, expected] : cases) {
        EXPECT_EQ(game_file_address(platform, "http://h/", entry, with_digest), expected) << entry.path;
    }
}

// After three acquires each mirror has one download in flight. Releasing 1 leaves b at zero, so
// preferring 1 gets 1. Then releasing 2 and 0 leaves a and c at zero and b at one, and the tie
// goes to index 0. Now a and b have one each and c has none, so c wins over the preference for 0.
TEST(MirrorSet, each_download_goes_to_the_healthy_mirror_with_the_fewest_in_flight) {
    MirrorSet mirrors({"http://a/", "http://b/", "http://c/"});
    // Three downloads at once: one a mirror.
    EXPECT_EQ(mirrors.acquire(std::nullopt), 0U);
    EXPECT_EQ(mirrors.acquire(std::nullopt), 1U);
    EXPECT_EQ(mirrors.acquire(std::nullopt), 2U);
    // A worker whose mirror is free again keeps it (its connection is open)...
    mirrors.release(1);
    EXPECT_EQ(mirrors.acquire(1U), 1U);
    // ...and without a preference, a tie goes to the first in order.
    mirrors.release(2);
    mirrors.release(0);
    EXPECT_EQ(mirrors.acquire(std::nullopt), 0U);
    // The fewest in flight wins over the preference.
    EXPECT_EQ(mirrors.acquire(0U), 2U);
}

// set_aside returns true while the mirror is aside, including when asked again, and logs only the
// first time. It returns false and keeps the mirror when that mirror is the last healthy one.
TEST(MirrorSet, a_mirror_set_aside_gets_no_download_and_the_last_healthy_one_stays) {
    LogCapture log;
    MirrorSet mirrors({"http://a/", "http://b/", "http://c/"});
    EXPECT_TRUE(mirrors.set_aside(1, "it refused"));
    EXPECT_TRUE(mirrors.set_aside(1, "it refused again")) << "already set aside";
    EXPECT_EQ(count_messages(log, "WARNING - Mirror http://b/ set aside for the rest of the run: it refused"), 1U);
    EXPECT_EQ(count_messages(log, "WARNING - Mirror http://b/"), 1U) << "named once";
    for (int i = 0; i < 4; ++i) {
        // Even when b is preferred, the choice never falls on it after it is set aside.
        EXPECT_NE(mirrors.acquire(1U), 1U);
    }
    EXPECT_TRUE(mirrors.set_aside(0, "it stalled"));
    EXPECT_FALSE(mirrors.set_aside(2, "its body did not match")) << "a run keeps one mirror to retry on";
    EXPECT_TRUE(mirrors.is_healthy(2));
    EXPECT_EQ(mirrors.acquire(0U), 2U);
    EXPECT_EQ(mirrors.healthy(), std::vector<std::size_t>{2});
}

TEST(MirrorSet, mirrors_set_aside_before_the_downloads_stay_aside) {
    LogCapture log;
    // The second argument lists mirrors set aside before any download, by index and reason. These
    // start unhealthy and no warning is logged for them.
    MirrorSet mirrors({"http://a/", "http://b/"}, {{0, "it did not answer for the lists"}});
    EXPECT_FALSE(mirrors.is_healthy(0));
    EXPECT_EQ(mirrors.acquire(0U), 1U);
    EXPECT_EQ(count_messages(log, "WARNING - Mirror"), 0U) << "the list stage named it already";
}

// Tracing the calls, slow_down sets the limit to one below the downloads now in flight, and never
// below one. Three in flight give a limit of 2, and a repeat with three still in flight leaves it
// at 2. After one release, two in flight give 1; after another, 1 in flight still gives 1. Each
// new limit is logged once, with "download" in the singular at one.
TEST(MirrorSet, a_busy_mirror_takes_fewer_downloads_and_the_next_one_waits_for_its_turn) {
    LogCapture log;
    MirrorSet mirrors({"http://a/"});
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(mirrors.acquire(std::nullopt), 0U);
    }
    mirrors.slow_down(0);
    EXPECT_EQ(mirrors.limit(0), 2U);
    mirrors.slow_down(0);
    EXPECT_EQ(mirrors.limit(0), 2U) << "the same number of downloads in flight lowers nothing more";
    mirrors.release(0);
    mirrors.slow_down(0);
    EXPECT_EQ(mirrors.limit(0), 1U);
    mirrors.release(0);
    mirrors.slow_down(0);
    EXPECT_EQ(mirrors.limit(0), 1U) << "never fewer than one";
    EXPECT_EQ(count_messages(log, "WARNING - Mirror http://a/ is busy: at most 2 downloads at once there."), 1U);
    EXPECT_EQ(count_messages(log, "WARNING - Mirror http://a/ is busy: at most 1 download at once there."), 1U);

    // One in flight: the next download waits until it ends.
    std::atomic<bool> acquired{false};
    // One download is still in flight against a limit of one, so this acquire has to block until
    // release(0).
    std::thread waiting([&] {
        (void)mirrors.acquire(std::nullopt);
        acquired = true;
    });
    std::this_thread::sleep_for(50ms);  // a wait that ended early would show here
    EXPECT_FALSE(acquired.load());
    mirrors.release(0);
    waiting.join();
    EXPECT_TRUE(acquired.load());

    // A stop (Cancel) ends every wait for a turn.
    std::atomic<bool> stop{false};
    // The predicate is checked by acquire while it waits for a turn. Setting stop lets the blocked
    // thread return, and join() would hang if it did not.
    mirrors.stop_waiting_when([&] { return stop.load(); });
    std::thread cancelled([&] { (void)mirrors.acquire(std::nullopt); });
    stop = true;
    cancelled.join();
}

TEST(RetryPolicy, spreads_every_pause_and_never_comes_back_sooner_than_asked) {
    // Two retry delays, a 30 s cap on any wait a server asks for, and seed 42.
    // pause_before(attempt, error) spreads delay[attempt] over half to one and a half times its
    // value, so the first pause falls between 500 and 1500 ms.
    RetryPolicy policy({1000ms, 2000ms}, 30s, 42);
    std::set<long long> first_pauses;
    for (int i = 0; i < 50; ++i) {
        const auto pause = policy.pause_before(0, nullptr);
        ASSERT_TRUE(pause);
        EXPECT_GE(*pause, 500ms);
        EXPECT_LE(*pause, 1500ms);
        first_pauses.insert(pause->count());
    }
    EXPECT_GT(first_pauses.size(), 40U) << "three workers behind one rate limit do not come back in step";
    // Attempt index 2 is past the two delays given, so there is no further pause.
    EXPECT_EQ(policy.pause_before(2, nullptr), std::nullopt) << "the retries are spent";

    // The last constructor argument is the Retry-After value, in seconds.
    const HttpError busy("HTTP status 503", 503, HttpError::Kind::Other, "10");
    const HttpError too_long("HTTP status 429", 429, HttpError::Kind::Other, "31");
    const HttpError at_once("HTTP status 503", 503, HttpError::Kind::Other, "0");
    for (int i = 0; i < 20; ++i) {
        const auto asked = policy.pause_before(0, &busy);
        // Retry-After 10 is honoured as a floor and spread upward by up to half, giving 10 to 15
        // s.
        EXPECT_GE(*asked, 10s);
        EXPECT_LE(*asked, 15s);
        const auto capped = policy.pause_before(1, &too_long);
        // Retry-After 31 exceeds the 30 s cap and is ignored, so attempt 1 falls back to its own
        // 2000 ms delay, spread to at most 3000 ms.
        EXPECT_LE(*capped, 3000ms) << "a wait past the cap is not taken";
        // Retry-After 0 never makes the pause shorter than the policy's own lower bound of 500 ms.
        EXPECT_GE(*policy.pause_before(0, &at_once), 500ms);
    }

    // A fixed seed gives the same pauses: tests see the same run every time.
    RetryPolicy one({1000ms}, 30s, 7);
    RetryPolicy other({1000ms}, 30s, 7);
    // Same seed and same delays give an equal first pause.
    EXPECT_EQ(one.pause_before(0, nullptr), other.pause_before(0, nullptr));
}

// Per the table, 5xx statuses except 501 are transient, as are 429, 408 and an interrupted
// transfer. 404, 403 and an aborted transfer are not. A refused connection is transient only when
// that server was reached before.
TEST(RetryPolicy, tells_the_failures_worth_another_attempt) {
    struct Case {
        HttpError error;
        bool reached_before;
        bool transient;
    };
    const Case cases[] = {
        {HttpError("503", 503), false, true},
        {HttpError("429", 429), false, true},
        {HttpError("500", 500), false, true},
        {HttpError("507", 507), false, true},
        {HttpError("408", 408), false, true},
        {HttpError("404", 404), false, false},
        {HttpError("403", 403), false, false},
        {HttpError("501", 501), false, false},
        {HttpError("reset", 0, HttpError::Kind::Interrupted), false, true},
        {HttpError("refused", 0, HttpError::Kind::Unreachable), false, false},
        {HttpError("refused", 0, HttpError::Kind::Unreachable), true, true},
        {HttpError("stopped", 0, HttpError::Kind::Aborted), true, false},
    };
    for (const auto& [error, reached_before, transient] : cases) {
        EXPECT_EQ(transient_reason(error, reached_before).has_value(), transient)
            << error.what() << (reached_before ? " (reached before)" : "");
    }
}

class MirrorTest : public test::SandboxedTest {
protected:
    // Creates the game folder and settings for it, with three settings pinned to fixed values so
    // each case runs the same patch flow.
    void SetUp() override {
        SandboxedTest::SetUp();
        fs::create_directories(game());
        settings_ = std::make_unique<Settings>(default_settings(from_fs_path(game())));
        settings_->set("run_after_patch", 0);
        settings_->set("first_use", false);
        settings_->set("auto_split", 0);
    }

    // A Patcher whose lists and game files come from `mirrors`, in this order.
    Patcher& patcher_on(const std::vector<std::string>& mirrors) {
        // Destroys the earlier Patcher before building the next one, so two never exist at once
        // within a case.
        patcher_.reset();
        // The list address is taken from the first mirror, and the remaining mirrors become
        // patch_mirror_urls in order.
        patcher_ = std::make_unique<Patcher>(game(), *settings_, mirrors.front() + "viruro_rorovovu.csv",
                                             config_dir());
        patcher_->endpoints.patch_download_url = mirrors.front();
        patcher_->endpoints.patch_mirror_urls.assign(mirrors.begin() + 1, mirrors.end());
        patcher_->timings.cleanup_pause = 10ms;
        // Three 1 ms retries keep the retry paths fast while still going through them.
        patcher_->timings.retry_delays = {1ms, 1ms, 1ms};
        return *patcher_;
    }

    [[nodiscard]] fs::path game() const { return sandbox() / "game"; }
    [[nodiscard]] fs::path staging() const { return config_dir() / "staging"; }

private:
    std::unique_ptr<Settings> settings_;
    std::unique_ptr<Patcher> patcher_;
};

// A loopback mirror that serves files from memory and notes each request:
// the path with its query, and the headers the tests look at.
class Mirror {
public:
    struct Request {
        std::string target;
        std::string cache_control;
        std::string range;
        std::string if_range;
        std::string accept_encoding;
    };

    // One catch-all route records every request first, and only then lets `answer` or the stored
    // files reply. A request is therefore recorded even when it is answered with 404 or a fault.
    Mirror() {
        server_.server().Get(R"(/(.*))", [this](const httplib::Request& request, httplib::Response& response) {
            {
                std::lock_guard guard(mutex_);
                requests_.push_back({request.target, request.get_header_value("Cache-Control"),
                                     request.get_header_value("Range"), request.get_header_value("If-Range"),
                                     request.get_header_value("Accept-Encoding")});
            }
            // `answer` runs without the mutex held, because some answers block for seconds;
            // holding the lock there would stall every other request to this mirror.
            if (answer && answer(request, response)) {
                return;
            }
            std::lock_guard guard(mutex_);
            // Files are found by request.path, which has no query, so ?md5= or ?t= addresses still
            // reach the stored bytes.
            const auto found = files_.find(request.path);
            if (found == files_.end()) {
                response.status = 404;
                return;
            }
            response.set_content(found->second, "application/octet-stream");
        });
    }

    // Answers a request before the files do; true when it answered.
    std::function<bool(const httplib::Request&, httplib::Response&)> answer;

    void put(const std::string& path, std::string bytes) {
        std::lock_guard guard(mutex_);
        // The leading slash makes the key match request.path.
        files_["/" + path] = std::move(bytes);
    }
    void start() { server_.start(); }
    [[nodiscard]] std::string url() const { return server_.url("/"); }
    [[nodiscard]] std::vector<Request> requests() const {
        std::lock_guard guard(mutex_);
        return requests_;
    }
    // The paths (without the query) of the requests for game files.
    [[nodiscard]] std::vector<std::string> file_requests() const {
        std::vector<std::string> paths;
        for (const Request& request : requests()) {
            const std::string path = request.target.substr(0, request.target.find('?'));
            if (!path.ends_with(".csv") && !path.ends_with(".sig")) {
                paths.push_back(path);
            }
        }
        return paths;
    }

private:
    TestServer server_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> files_;
    std::vector<Request> requests_;
};

// Entries carry only the path and the uppercase MD5, with no expected size or SHA-256, so
// downloads are checked by MD5 alone.
std::vector<FileEntry> entries_of(const std::map<std::string, std::string>& files) {
    std::vector<FileEntry> entries;
    for (const auto& [path, bytes] : files) {
        entries.push_back({path, md5_upper(bytes)});
    }
    return entries;
}

// The file list of `files`, as the server writes it.
std::string file_list_of(const std::map<std::string, std::string>& files) {
    std::string list;
    for (const auto& [path, bytes] : files) {
        list += path + "," + md5_upper(bytes) + "\r\n";
    }
    return list;
}

// Six files of very different sizes, including one in a subfolder and one with a space in its
// name, so both the path encoding and uneven downloads come into play.
const std::map<std::string, std::string> SIX_FILES = {
    {"a.dll", std::string(40000, 'a')}, {"b.dll", std::string(50000, 'b')}, {"maps/c.txt", "c"},
    {"d.dll", std::string(70000, 'd')}, {"e.dll", "e"},                   {"f f.dll", std::string(9000, 'f')},
};

// A keyed run on one mirror, with the signed release statement. Afterwards it reads back how each
// list and game file was requested.
TEST_F(MirrorTest, list_requests_ask_every_cache_to_revalidate_and_game_files_carry_their_digest) {
    const SigningKey key = SigningKey::generate();
    const std::map<std::string, std::string> files = {{"a.dll", "alpha"}, {"sub dir/b.dll", "beta"}};
    const std::string list = file_list_of(files);
    const std::string retired = "old.dll\r\n";
    Mirror mirror;
    for (const auto& [path, bytes] : files) {
        mirror.put(path, bytes);
    }
    mirror.put("viruro_rorovovu.csv", list);
    mirror.put("davoze_zozodur.csv", retired);
    const std::string statement =
        test::statement_text(list, retired, [&](const std::string& path) { return files.at(path); }, test::Release{});
    mirror.put("dorazo_release.json", statement);
    mirror.put("dorazo_release.json.sig", key.sign(statement));
    mirror.start();
    write_file(game() / "old.dll", "retired");

    Patcher& patcher = patcher_on({mirror.url()});
    patcher.list_public_key = key.public_key();
    RecordingSink sink;
    ASSERT_EQ(patcher.run_patching_process(sink, 100), RunResult::completed) << fmt::format("{}", fmt::join(sink.errors(), "; "));
    EXPECT_EQ(read_file(game() / "sub dir" / "b.dll"), "beta");
    EXPECT_TRUE(fs::exists(game() / "old.dll.archive"));

    // By path: what each request asked of the caches, and the codings it took.
    std::map<std::string, std::pair<std::string, std::string>> asked;
    std::set<std::string> list_queries;
    for (const Mirror::Request& request : mirror.requests()) {
        const std::string path = request.target.substr(0, request.target.find('?'));
        // Everything that is not a game file counts as a list here, including the release
        // statement and its signature.
        const bool is_list = !path.ends_with(".dll");
        // On Windows WinHTTP asks for gzip itself where the system decodes it
        // (Windows 8.1 on); Wine's does not, and a list then comes as it is.
        const bool coding_left_to_winhttp = is_list && host_platform() == Platform::Windows;
        // Lists are keyed by path, since their query changes on every request. Game files are
        // keyed by the full target, so the expected ?sha256= query is compared too.
        asked[is_list ? path : request.target] = {request.cache_control,
                                                  coding_left_to_winhttp ? "gzip" : request.accept_encoding};
        if (coding_left_to_winhttp) {
            EXPECT_TRUE(request.accept_encoding.empty() || request.accept_encoding.find("gzip") != std::string::npos)
                << request.target << ": " << request.accept_encoding;
        }
        if (is_list) {
            // An address no cache has seen: a query of its own on every request.
            const std::string query = request.target.substr(path.size());
            EXPECT_TRUE(query.starts_with("?t=")) << request.target;
            // insert() returns false for a query seen before, which would mean two list requests
            // that a cache could answer from the same entry.
            EXPECT_TRUE(list_queries.insert(query).second) << "the same address twice: " << request.target;
        }
    }
    const std::pair<std::string, std::string> as_list{"no-cache", "gzip"};
    const std::map<std::string, std::pair<std::string, std::string>> expected = {
        {"/viruro_rorovovu.csv", as_list},
        {"/davoze_zozodur.csv", as_list},
        {"/dorazo_release.json", as_list},
        {"/dorazo_release.json.sig", as_list},
        // Game files stay cacheable: the digest in the address makes each
        // version its own (the statement's SHA-256 in a build with a key);
        // their bytes come as they are, for the digest and for resuming.
        {"/a.dll?sha256=" + sha256_hex("alpha"), {"", "identity"}},
        {"/sub%20dir/b.dll?sha256=" + sha256_hex("beta"), {"", "identity"}},
    };
    EXPECT_EQ(asked, expected);
}

// For each kind of refusal the first mirror fails every file: no server at all, 503 for
// everything, or 404 for everything. All six files must still arrive from the second mirror
// without any retry pause.
TEST_F(MirrorTest, a_mirror_that_refuses_is_set_aside_and_every_file_comes_from_the_next) {
    enum class Refusal { Connection, Busy, NotFound };
    const std::pair<const char*, Refusal> cases[] = {
        {"no connection", Refusal::Connection},
        {"503 for every file", Refusal::Busy},
        {"404 for every file", Refusal::NotFound},
    };
    for (const auto& [name, refusal] : cases) {
        SCOPED_TRACE(name);
        fs::remove_all(staging());
        Mirror bad;
        // Captures the enum by value because a structured binding cannot be captured directly in
        // this lambda.
        bad.answer = [refusal = refusal](const httplib::Request&, httplib::Response& response) {
            response.status = refusal == Refusal::Busy ? 503 : 404;
            return true;
        };
        bad.start();
        Mirror good;
        for (const auto& [path, bytes] : SIX_FILES) {
            good.put(path, bytes);
        }
        good.start();
        // For the connection case the dead address replaces the started server, which then
        // receives nothing.
        const std::string bad_url = refusal == Refusal::Connection ? DEAD_MIRROR : bad.url();

        Patcher& patcher = patcher_on({bad_url, good.url()});
        RecordingSink sink;
        LogCapture log;
        const auto failed = patcher.download_to_staging(entries_of(SIX_FILES), patcher.cancel_event, sink);

        EXPECT_TRUE(failed.empty()) << format_path_list(failed);
        for (const auto& [path, bytes] : SIX_FILES) {
            EXPECT_EQ(read_file(staging() / path), bytes) << path;
            EXPECT_TRUE(log.contains("INFO - Downloaded " + path + " from " + good.url())) << path;
        }
        EXPECT_EQ(count_messages(log, "WARNING - Mirror " + bad_url + " set aside for the rest of the run: "), 1U);
        EXPECT_EQ(count_messages(log, "WARNING - Retrying"), 0U) << "no wait while another mirror serves";
        EXPECT_LE(bad.file_requests().size(), 3U) << "at most the downloads that met it first";
        EXPECT_EQ(good.file_requests().size(), SIX_FILES.size());
    }
}

// A 1,000,000-byte body with a position-dependent byte pattern, so a resume at the wrong offset
// would not produce the same file.
TEST_F(MirrorTest, a_mirror_that_stalls_mid_body_is_set_aside_and_the_next_resumes_the_file) {
    std::string big(1000000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) {
        big[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
    }
    std::atomic<bool> released{false};
    Mirror stalling;
    stalling.answer = [&](const httplib::Request&, httplib::Response& response) {
        response.set_header("ETag", "\"stalling-mirror\"");
        // The first 300,000 bytes are sent in pieces of at most 64 KiB, then nothing more. With
        // read_timeout at 1 s the patcher gives up on this mirror long before the stall ends.
        response.set_content_provider(big.size(), "application/octet-stream",
                                      [&](size_t offset, size_t, httplib::DataSink& sink) {
                                          if (offset < 300000) {
                                              const std::size_t piece = std::min<std::size_t>(300000 - offset, 65536);
                                              return sink.write(big.data() + offset, piece);
                                          }
                                          // Silent until the test ends: the patcher's wait for data runs out.
                                          for (int i = 0; i < 2000 && !released; ++i) {
                                              std::this_thread::sleep_for(10ms);
                                          }
                                          return false;
                                      });
        return true;
    };
    stalling.start();
    Mirror good;
    good.put("big.bin", big);
    good.start();

    Patcher& patcher = patcher_on({stalling.url(), good.url()});
    patcher.timings.read_timeout = 1s;
    RecordingSink sink;
    LogCapture log;
    const auto failed = patcher.download_to_staging({{"big.bin", md5_upper(big)}}, patcher.cancel_event, sink);
    // Set only after the download returns, so the stall holds for the whole attempt on the first
    // mirror.
    released = true;

    EXPECT_TRUE(failed.empty()) << format_path_list(failed);
    EXPECT_EQ(read_file(staging() / "big.bin"), big);
    EXPECT_EQ(count_messages(log, "WARNING - Mirror " + stalling.url() + " set aside for the rest of the run: "), 1U);
    EXPECT_TRUE(log.contains("INFO - Downloaded big.bin from " + good.url()));
    const auto requests = good.requests();
    ASSERT_EQ(requests.size(), 1U);
    // The good mirror is asked once, from byte 300000 on, so the staged part is kept. The ETag
    // came from the stalling server, so no If-Range is sent.
    EXPECT_EQ(requests[0].range, "bytes=300000-") << "the bytes already received are kept";
    EXPECT_EQ(requests[0].if_range, "") << "another server's validator means nothing here";
}

// The stale mirror serves a body whose MD5 does not match the entry. The mismatch sets it aside
// after a single request, and the file comes from the second mirror.
TEST_F(MirrorTest, a_mirror_serving_another_copy_is_set_aside_and_the_file_comes_from_the_next) {
    const std::string current = "the current version";
    Mirror stale;
    stale.put("b.dll", "an old version");
    stale.start();
    Mirror good;
    good.put("b.dll", current);
    good.start();

    Patcher& patcher = patcher_on({stale.url(), good.url()});
    RecordingSink sink;
    LogCapture log;
    const auto failed = patcher.download_to_staging({{"b.dll", md5_upper(current)}}, patcher.cancel_event, sink);

    EXPECT_TRUE(failed.empty()) << format_path_list(failed);
    EXPECT_EQ(read_file(staging() / "b.dll"), current);
    EXPECT_EQ(stale.file_requests().size(), 1U) << "not asked again for the same wrong body";
    EXPECT_EQ(count_messages(log, "WARNING - Mirror " + stale.url() + " set aside for the rest of the run: "), 1U);
    EXPECT_TRUE(log.contains("INFO - Downloaded b.dll from " + good.url()));
}

// gone.dll is 404 on both mirrors and is asked once of each before it fails. a.dll is fetched
// once, so the file requests total 2 + 1 = 3.
TEST_F(MirrorTest, only_a_file_no_mirror_can_serve_fails) {
    Mirror first;
    Mirror second;
    for (Mirror* mirror : {&first, &second}) {
        mirror->put("a.dll", "alpha");
        mirror->start();
    }
    Patcher& patcher = patcher_on({first.url(), second.url()});
    RecordingSink sink;
    LogCapture log;
    const auto failed = patcher.download_to_staging({{"gone.dll", md5_upper("gone")}, {"a.dll", md5_upper("alpha")}},
                                                    patcher.cancel_event, sink);

    EXPECT_EQ(failed, std::vector<std::string>{"gone.dll"});
    EXPECT_EQ(read_file(staging() / "a.dll"), "alpha");
    EXPECT_EQ(first.file_requests().size() + second.file_requests().size(), 3U) << "gone.dll once from each";
}

// Nine files of slightly different sizes are spread over three mirrors that all hold every file.
TEST_F(MirrorTest, downloads_spread_across_the_healthy_mirrors) {
    // Each mirror holds its first answer until every mirror has a download in
    // flight: a patcher that sends them all to one mirror waits out the limit.
    std::mutex mutex;
    std::condition_variable all_asked;
    std::set<int> asked;
    std::vector<std::unique_ptr<Mirror>> mirrors;
    std::map<std::string, std::string> files;
    for (int i = 0; i < 9; ++i) {
        files["file" + std::to_string(i) + ".dat"] = std::string(20000 + i, static_cast<char>('a' + i));
    }
    std::vector<std::string> urls;
    for (int m = 0; m < 3; ++m) {
        mirrors.push_back(std::make_unique<Mirror>());
        // Each answer marks its mirror as asked and then waits, up to 20 s, until all three
        // mirrors have had a request. Returning false then lets the stored file answer.
        mirrors.back()->answer = [&, m](const httplib::Request&, httplib::Response&) {
            std::unique_lock lock(mutex);
            asked.insert(m);
            all_asked.notify_all();
            // The wait shares one mutex and condition variable across the three servers, so the
            // last mirror asked wakes the others.
            all_asked.wait_for(lock, 20s, [&] { return asked.size() == 3; });
            return false;
        };
        for (const auto& [path, bytes] : files) {
            mirrors.back()->put(path, bytes);
        }
        mirrors.back()->start();
        urls.push_back(mirrors.back()->url());
    }

    Patcher& patcher = patcher_on(urls);
    RecordingSink sink;
    LogCapture log;
    const auto failed = patcher.download_to_staging(entries_of(files), patcher.cancel_event, sink);

    EXPECT_TRUE(failed.empty()) << format_path_list(failed);
    std::size_t served = 0;
    for (const auto& mirror : mirrors) {
        EXPECT_GE(mirror->file_requests().size(), 1U) << mirror->url();
        served += mirror->file_requests().size();
        // Counts "Downloaded … from <mirror>" lines for each mirror, and they must equal that
        // mirror's file requests, so every download is credited to the mirror that served it.
        EXPECT_EQ(count_messages(log, "INFO - Downloaded ", " from " + mirror->url()),
                  mirror->file_requests().size());
    }
    EXPECT_EQ(served, files.size()) << "each file once";
    EXPECT_EQ(count_messages(log, "WARNING - "), 0U);
}

TEST_F(MirrorTest, the_lists_come_from_the_first_mirror_that_answers_and_those_that_refused_are_set_aside) {
    const std::string list = file_list_of(SIX_FILES);
    Mirror refusing;  // answers, but has no lists
    for (const auto& [path, bytes] : SIX_FILES) {
        refusing.put(path, bytes);
    }
    refusing.start();
    Mirror answering;
    for (const auto& [path, bytes] : SIX_FILES) {
        answering.put(path, bytes);
    }
    answering.put("viruro_rorovovu.csv", list);
    answering.put("davoze_zozodur.csv", "old.dll\n");
    answering.start();
    Mirror later;  // serves files, never the lists
    for (const auto& [path, bytes] : SIX_FILES) {
        later.put(path, bytes);
    }
    later.start();
    write_file(game() / "old.dll", "retired");

    // In order: a dead address, a mirror without lists (404), the one with lists, and one that has
    // only game files. The lists should come from the third, and the fourth should serve game
    // files only.
    Patcher& patcher = patcher_on({DEAD_MIRROR, refusing.url(), answering.url(), later.url()});
    RecordingSink sink;
    LogCapture log;
    ASSERT_EQ(patcher.run_patching_process(sink, 100), RunResult::completed) << sink.messages().back();

    EXPECT_EQ(read_file(config_dir() / std::string(CSV_FILENAME)), list);
    for (const auto& [path, bytes] : SIX_FILES) {
        EXPECT_EQ(read_file(game() / path), bytes) << path;
    }
    // The retired-file list here ends in LF only, and old.dll must still be archived from it.
    EXPECT_TRUE(fs::exists(game() / "old.dll.archive")) << "the retired-file list of the same mirror";
    EXPECT_EQ(count_messages(log, std::string("WARNING - Mirror ") + DEAD_MIRROR + " set aside"), 1U);
    EXPECT_EQ(count_messages(log, "WARNING - Mirror " + refusing.url() + " set aside"), 1U);
    EXPECT_TRUE(log.contains("INFO - The file list came from " + answering.url()));
    // The mirror that answered 404 for the lists is set aside, so it gets no game file either.
    EXPECT_EQ(refusing.file_requests(), std::vector<std::string>{}) << "a mirror without the lists serves no file";
    EXPECT_GE(answering.file_requests().size(), 1U);
    EXPECT_EQ(answering.file_requests().size() + later.file_requests().size(), SIX_FILES.size());
    for (const Mirror::Request& request : later.requests()) {
        EXPECT_FALSE(request.target.ends_with(".csv")) << "the lists come from one mirror: " << request.target;
    }
}

// Both mirrors could serve the lists. pass_over_mirror is asked about each mirror in order;
// returning a reason sets that mirror aside with it, and nullopt keeps it.
TEST_F(MirrorTest, a_mirror_passed_over_for_its_lists_serves_nothing_in_that_run) {
    const std::string list = file_list_of(SIX_FILES);
    Mirror older;
    Mirror newer;
    for (Mirror* mirror : {&older, &newer}) {
        for (const auto& [path, bytes] : SIX_FILES) {
            mirror->put(path, bytes);
        }
        mirror->put("viruro_rorovovu.csv", list);
        mirror->start();
    }
    Patcher& patcher = patcher_on({older.url(), newer.url()});
    std::vector<std::string> asked;
    patcher.pass_over_mirror = [&](const std::string& mirror) -> std::optional<std::string> {
        asked.push_back(mirror);
        if (mirror == older.url()) {
            return "its release is older than one already seen";
        }
        return std::nullopt;
    };
    RecordingSink sink;
    LogCapture log;
    ASSERT_EQ(patcher.run_patching_process(sink, 100), RunResult::completed) << sink.messages().back();

    EXPECT_EQ(asked, (std::vector<std::string>{older.url(), newer.url()}));
    // The mirror passed over receives no request at all in that run, neither for lists nor for
    // files.
    EXPECT_EQ(older.requests().size(), 0U);
    EXPECT_EQ(newer.file_requests().size(), SIX_FILES.size());
    EXPECT_TRUE(log.contains("WARNING - Mirror " + older.url() +
                             " set aside for the rest of the run: its release is older than one already seen"));
}

// The ways a mirror serves what it should not: one still copying (a longer,
// older copy of files), a hostile one (bodies without end, lists that are
// not the publish's).
enum class Fault { LongerFiles, EndlessBodies, WrongRetiredList, WrongFileList };

// Answers with bytes without end, in blocks, until the client lets go.
void send_without_end(httplib::Response& response) {
    // Each call writes another 64 KiB block and never ends the stream. It stops only when a write
    // fails because the client has closed the connection.
    response.set_chunked_content_provider("application/octet-stream", [](std::size_t, httplib::DataSink& sink) {
        static const std::string block(64 * 1024, 'x');
        return sink.write(block.data(), block.size());
    });
}

// Three mirrors hold the same release, and the first one misbehaves in one way per case. The run
// must still complete with the right files and the right archive, and the bad mirror is set aside
// once.
TEST_F(MirrorTest, one_hostile_mirror_among_honest_ones_never_fails_the_run) {
    const SigningKey key = SigningKey::generate();
    const std::string list = file_list_of(SIX_FILES);
    const std::string retired = "old.dll\r\n";
    // The statement describes the honest release; keyed cases check every list and file against
    // it.
    const std::string statement = test::statement_text(
        list, retired, [](const std::string& path) { return SIX_FILES.at(path); }, test::Release{});
    struct Case {
        const char* name;
        bool keyed;
        Fault fault;
    };
    const Case cases[] = {
        {"keyed: longer files", true, Fault::LongerFiles},
        {"without a key: longer files", false, Fault::LongerFiles},
        {"keyed: game files without end", true, Fault::EndlessBodies},
        {"without a key: a retired-file list without end", false, Fault::EndlessBodies},
        {"keyed: a retired-file list the statement does not name", true, Fault::WrongRetiredList},
        {"without a key: a malformed retired-file list", false, Fault::WrongRetiredList},
        {"keyed: a file list the statement does not name", true, Fault::WrongFileList},
        {"without a key: a file list without end", false, Fault::WrongFileList},
    };
    for (const auto& [name, keyed, fault] : cases) {
        SCOPED_TRACE(name);
        fs::remove_all(game());
        fs::remove_all(config_dir());
        fs::create_directories(game());
        write_file(game() / "old.dll", "retired");
        Mirror hostile;
        Mirror honest;
        Mirror other_honest;
        for (Mirror* mirror : {&hostile, &honest, &other_honest}) {
            for (const auto& [path, bytes] : SIX_FILES) {
                mirror->put(path, bytes);
            }
            mirror->put("viruro_rorovovu.csv", list);
            mirror->put("davoze_zozodur.csv", retired);
            mirror->put("dorazo_release.json", statement);
            mirror->put("dorazo_release.json.sig", key.sign(statement));
        }
        hostile.answer = [&, keyed = keyed, fault = fault](const httplib::Request& request,
                                                           httplib::Response& response) {
            const std::string path = request.path.substr(1);
            const bool game_file = SIX_FILES.contains(path);
            switch (fault) {
                case Fault::LongerFiles:
                    if (game_file) {
                        // The right bytes followed by extra ones. The MD5 check, or in keyed runs
                        // the statement's size, rejects them.
                        response.set_content(SIX_FILES.at(path) + " and the tail of an older, longer copy",
                                             "application/octet-stream");
                        return true;
                    }
                    return false;
                case Fault::EndlessBodies:
                    // Keyed: game files never end. Without a key: the retired-file list never
                    // ends.
                    if ((keyed && game_file) || (!keyed && path == "davoze_zozodur.csv")) {
                        send_without_end(response);
                        return true;
                    }
                    return false;
                case Fault::WrongRetiredList:
                    if (path == "davoze_zozodur.csv") {
                        // Keyed: a list the statement does not name. Without a key: a list with an
                        // empty line inside it. In both cases eqgame.exe must never be archived.
                        response.set_content(keyed ? "eqgame.exe\r\n" : "old.dll\r\n\r\neqgame.exe\r\n", "text/csv");
                        return true;
                    }
                    return false;
                case Fault::WrongFileList:
                    if (path == "viruro_rorovovu.csv") {
                        if (keyed) {
                            // Keyed: the real list plus one more entry, which the statement does
                            // not name. Without a key: a list body that never ends.
                            response.set_content(list + "evil.dll," + md5_upper("evil") + "\r\n", "text/csv");
                        } else {
                            send_without_end(response);
                        }
                        return true;
                    }
                    return false;
            }
            return false;
        };
        for (Mirror* mirror : {&hostile, &honest, &other_honest}) {
            mirror->start();
        }

        Patcher& patcher = patcher_on({hostile.url(), honest.url(), other_honest.url()});
        if (keyed) {
            patcher.list_public_key = key.public_key();
        }
        RecordingSink sink;
        LogCapture log;
        ASSERT_EQ(patcher.run_patching_process(sink, 100), RunResult::completed)
            << fmt::format("{}", fmt::join(sink.errors(), "; "));
        EXPECT_EQ(sink.messages().back(), "Completed");
        for (const auto& [path, bytes] : SIX_FILES) {
            EXPECT_TRUE(read_file(game() / path) == bytes) << path;
        }
        EXPECT_TRUE(fs::exists(game() / "old.dll.archive")) << "the retired-file list of an honest mirror";
        EXPECT_FALSE(fs::exists(game() / "eqgame.exe.archive"));
        EXPECT_EQ(count_messages(log, "WARNING - Mirror " + hostile.url() + " set aside for the rest of the run: "),
                  1U);
        // Only these faults touch game files. The mirror was asked for at least one file, yet
        // nothing is logged as downloaded from it.
        if (fault == Fault::LongerFiles || (keyed && fault == Fault::EndlessBodies)) {
            EXPECT_GE(hostile.file_requests().size(), 1U) << "the fault was met";
            EXPECT_EQ(count_messages(log, "INFO - Downloaded ", " from " + hostile.url()), 0U);
        }
    }
}

// The entry carries the statement's size of 5 bytes and its SHA-256. The longer body is refused
// once it passes 5 bytes, nothing is left in staging, and the file is returned as failed.
TEST_F(MirrorTest, a_file_too_long_on_the_only_mirror_fails_the_download_without_staging_anything) {
    Mirror only;
    only.put("a.dll", "alpha, and the tail of an older, longer copy");
    only.start();
    Patcher& patcher = patcher_on({only.url()});
    FileEntry entry{"a.dll", md5_upper("alpha")};
    entry.expected_size = 5;
    entry.expected_sha256 = sha256_hex("alpha");
    RecordingSink sink;
    LogCapture log;
    EXPECT_EQ(patcher.download_to_staging({entry}, patcher.cancel_event, sink), std::vector<std::string>{"a.dll"});
    EXPECT_FALSE(fs::exists(staging() / "a.dll"));
    EXPECT_TRUE(log.contains("ERROR - Error downloading a.dll: the server sent more than the 5 bytes the release "
                             "statement gives for a.dll"));
}

// gzip of `bytes`, as a server that compresses writes it.
std::string gzip_of(std::string_view bytes) {
#ifdef DORAZO_TEST_GZIP
    z_stream stream{};
    // windowBits 15 + 16 makes zlib write a gzip wrapper rather than a zlib one.
    if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("cannot start gzip");
    }
    // deflateBound gives room for the whole output, so a single deflate call with Z_FINISH can
    // complete the stream.
    std::string out(deflateBound(&stream, static_cast<uLong>(bytes.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    // Shrinks the buffer to the bytes actually written.
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END) {
        throw std::runtime_error("cannot gzip");
    }
    return out;
#else
    static_cast<void>(bytes);
    // Builds without zlib skip every caller before they get here, so reaching this line is an
    // error.
    throw std::runtime_error("no gzip here");
#endif
}

// The first mirror sends gzip whatever the request accepts. Its lists are taken once decoded, but
// game files must arrive exactly as stored, so the patcher sets that mirror aside and gets the
// files from the plain one. On its own, the mirror fails the run.
TEST_F(MirrorTest, a_server_that_compresses_whatever_it_is_asked_serves_the_lists_but_not_the_game_files) {
#ifndef DORAZO_TEST_GZIP
    GTEST_SKIP() << "the tests make gzip bodies with zlib, which this build of the tests does not link";
#endif
    if (running_under_wine()) {
        GTEST_SKIP() << "Wine's WinHTTP does not decode gzip (Windows' does); the next test shows what "
                        "the patcher then says";
    }
    const std::string list = file_list_of(SIX_FILES);
    Mirror compressing;  // gzip for everything, whatever the request accepts (Apache with force-gzip)
    Mirror plain;
    for (Mirror* mirror : {&compressing, &plain}) {
        for (const auto& [path, bytes] : SIX_FILES) {
            mirror->put(path, bytes);
        }
        mirror->put("viruro_rorovovu.csv", list);
        mirror->put("davoze_zozodur.csv", "old.dll\r\n");
    }
    compressing.answer = [&](const httplib::Request& request, httplib::Response& response) {
        const std::string path = request.path.substr(1);
        // The retired-file list is the only other path requested, so every other path gets its
        // bytes.
        const std::string bytes = path == "viruro_rorovovu.csv" ? list
                                  : SIX_FILES.contains(path)  ? SIX_FILES.at(path)
                                                              : std::string("old.dll\r\n");
        response.set_header("Content-Encoding", "gzip");
        // Not a text type: the test server would compress a text type once more.
        response.set_content(gzip_of(bytes), "application/octet-stream");
        return true;
    };
    compressing.start();
    plain.start();

    {
        SCOPED_TRACE("beside a mirror that sends the files as they are");
        write_file(game() / "old.dll", "retired");
        Patcher& patcher = patcher_on({compressing.url(), plain.url()});
        RecordingSink sink;
        LogCapture log;
        ASSERT_EQ(patcher.run_patching_process(sink, 100), RunResult::completed)
            << fmt::format("{}", fmt::join(sink.errors(), "; "));
        EXPECT_EQ(read_file(config_dir() / std::string(CSV_FILENAME)), list) << "the list as written, decoded";
        EXPECT_TRUE(log.contains("INFO - The file list came from " + compressing.url()));
        for (const auto& [path, bytes] : SIX_FILES) {
            EXPECT_TRUE(read_file(game() / path) == bytes) << path;
        }
        EXPECT_TRUE(fs::exists(game() / "old.dll.archive"));
        const auto messages = log.messages();
        // Exactly one warning must set the compressing mirror aside and name both the gzip coding
        // and the server setting.
        EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                                [&](const std::string& m) {
                                    return m.starts_with("WARNING - Mirror " + compressing.url() +
                                                         " set aside for the rest of the run: it sent ") &&
                                           m.find("compressed (Content-Encoding: gzip)") != std::string::npos &&
                                           m.find("force-gzip") != std::string::npos;
                                }),
                  1)
            << "the message names the server's setting";
    }
    {
        SCOPED_TRACE("alone");
        fs::remove_all(game());
        fs::create_directories(game());
        Patcher& patcher = patcher_on({compressing.url()});
        RecordingSink sink;
        LogCapture log;
        // Alone, the mirror can still serve the lists, but no game file is accepted, so nothing is
        // installed and the run fails.
        EXPECT_EQ(patcher.run_patching_process(sink, 100), RunResult::failed);
        EXPECT_EQ(sink.messages().back(), "Error");
        for (const auto& [path, bytes] : SIX_FILES) {
            EXPECT_FALSE(fs::exists(game() / path)) << path;
        }
        EXPECT_GE(count_messages(log, "ERROR - Error downloading "), 1U);
    }
}

TEST(ListRequest, a_compressed_list_is_bounded_by_its_decoded_bytes) {
#ifndef DORAZO_TEST_GZIP
    GTEST_SKIP() << "the tests make gzip bodies with zlib, which this build of the tests does not link";
#endif
    // 64 MiB of zeros: about 64 KiB on the wire.
    const std::string bomb = gzip_of(std::string(std::size_t{64} * 1024 * 1024, '\0'));
    TestServer server;
    server.server().Get("/viruro_rorovovu.csv", [&](const httplib::Request&, httplib::Response& response) {
        response.set_header("Content-Encoding", "gzip");
        response.set_content(bomb, "application/octet-stream");
    });
    server.start();
    HttpClient client;
    HttpRequestOptions options;
    // list_request turns the address into a list request, with the query and headers given to any
    // list fetch.
    const std::string address = list_request(server.url("/viruro_rorovovu.csv"), options);
    if (!running_under_wine()) {
        // The limit applies to the decoded size: 64 MiB of output goes past MAX_FILE_LIST_SIZE,
        // and BodyTooLarge is thrown even though only about 64 KiB came over the wire.
        EXPECT_THROW(static_cast<void>(get_bounded(client, address, MAX_FILE_LIST_SIZE, options)), BodyTooLarge);
        return;
    }
    // Wine's WinHTTP hands the body over as it came: refused as such, never
    // read as a list.
    try {
        static_cast<void>(get_bounded(client, address, MAX_FILE_LIST_SIZE, options));
        ADD_FAILURE() << "a compressed body taken as the list";
    } catch (const HttpError& error) {
        EXPECT_NE(std::string(error.what()).find("arrived compressed (gzip) and was not decoded"), std::string::npos)
            << error.what();
    }
}

// A dead address and a mirror that has nothing: the list fetch fails on both, and the run ends
// with one error for the sink and one for the log.
TEST_F(MirrorTest, a_run_fails_when_no_mirror_serves_the_file_list) {
    Mirror empty;
    empty.start();
    Patcher& patcher = patcher_on({DEAD_MIRROR, empty.url()});
    RecordingSink sink;
    LogCapture log;
    EXPECT_EQ(patcher.run_patching_process(sink, 100), RunResult::failed);
    EXPECT_EQ(sink.messages().back(), "Error");
    EXPECT_EQ(sink.errors(), std::vector<std::string>{"Error|Failed to download the file list."});
    EXPECT_EQ(count_messages(log, "ERROR - Failed to download the latest file list: "), 1U);
}

// Puts the lists of `files` and the retired-file list `retired` on `mirror`
// with the game files, and, with `key`, the release statement and its signature.
void put_release(Mirror& mirror, const std::map<std::string, std::string>& files, const std::string& retired,
                 const SigningKey* key) {
    const std::string list = file_list_of(files);
    for (const auto& [path, bytes] : files) {
        mirror.put(path, bytes);
    }
    mirror.put("viruro_rorovovu.csv", list);
    mirror.put("davoze_zozodur.csv", retired);
    // Without a key, only the lists and the game files are published.
    if (key != nullptr) {
        const std::string statement = test::statement_text(
            list, retired, [&](const std::string& path) { return files.at(path); }, test::Release{});
        mirror.put("dorazo_release.json", statement);
        mirror.put("dorazo_release.json.sig", key->sign(statement));
    }
}

std::vector<std::string> errors_in(const LogCapture& log) {
    std::vector<std::string> errors;
    for (const std::string& message : log.messages()) {
        if (message.starts_with("ERROR - ")) {
            errors.push_back(message);
        }
    }
    return errors;
}

// In each case one list-stage request is answered once with a busy or broken status and served
// normally after that. The run must complete with no ERROR records and exactly one "attempt 2"
// retry for that request.
TEST_F(MirrorTest, every_list_is_asked_again_after_a_busy_or_broken_answer) {
    struct Case {
        const char* path;  // answered once with `status`
        int status;
        const char* retry_after;
        bool keyed;
        const char* what;  // as the retry names it
    };
    const Case cases[] = {
        {"viruro_rorovovu.csv", 503, "", false, "file list"},
        {"viruro_rorovovu.csv", 503, "1", true, "file list"},
        {"davoze_zozodur.csv", 503, "", false, "retired-file list"},
        {"davoze_zozodur.csv", 429, "", true, "retired-file list"},
        {"dorazo_release.json", 502, "", true, "release statement"},
        {"dorazo_release.json.sig", 500, "", true, "signature"},
    };
    const SigningKey key = SigningKey::generate();
    for (const auto& [path, status, retry_after, keyed, what] : cases) {
        SCOPED_TRACE(fmt::format("{} {} on {}{}", status, retry_after, path, keyed ? " (keyed)" : ""));
        fs::remove_all(game());
        fs::remove_all(config_dir());
        fs::create_directories(game());
        write_file(game() / "old.dll", "retired");
        Mirror mirror;
        std::map<std::string, std::string> files = SIX_FILES;
        files["eqlsUIConfig.ini"] = "first-use settings";  // fetched by every run with Repatch All on
        put_release(mirror, files, "old.dll\r\n", keyed ? &key : nullptr);
        std::atomic<int> refused{0};
        mirror.answer = [&, path = std::string("/") + path, status = status,
                         retry_after = std::string(retry_after)](const httplib::Request& request,
                                                                 httplib::Response& response) {
            // Because of the short-circuit, `refused` counts only requests for this path, so only
            // its first request is refused.
            if (request.path != path || refused.fetch_add(1) > 0) {
                return false;
            }
            response.status = status;
            // An empty value sends no Retry-After header at all.
            if (!retry_after.empty()) {
                response.set_header("Retry-After", retry_after);
            }
            return true;
        };
        mirror.start();

        Patcher& patcher = patcher_on({mirror.url()});
        if (keyed) {
            patcher.list_public_key = key.public_key();
        }
        RecordingSink sink;
        LogCapture log;
        EXPECT_EQ(patcher.run_patching_process(sink, 100), RunResult::completed);
        EXPECT_EQ(sink.messages().back(), "Completed");
        EXPECT_EQ(errors_in(log), std::vector<std::string>{});
        EXPECT_EQ(read_file(game() / "a.dll"), SIX_FILES.at("a.dll"));
        EXPECT_TRUE(fs::exists(game() / "old.dll.archive"));
        EXPECT_EQ(count_messages(log, fmt::format("WARNING - Retrying the {} {}{}, attempt 2, in ", what,
                                                  mirror.url(), path)),
                  1U);
    }
}

// Every .csv request on the first mirror gets 503. After the first try and one retry for each of
// the three delays, that is 1 + 3 = 4 requests, and the lists then come from the second mirror.
// The count also shows the busy mirror got no game-file request.
TEST_F(MirrorTest, a_mirror_that_stays_busy_for_the_lists_is_asked_again_and_then_the_next_serves_them) {
    Mirror busy;
    put_release(busy, SIX_FILES, "", nullptr);
    busy.answer = [](const httplib::Request& request, httplib::Response& response) {
        if (!request.path.ends_with(".csv")) {
            return false;
        }
        response.status = 503;
        return true;
    };
    busy.start();
    Mirror good;
    put_release(good, SIX_FILES, "", nullptr);
    good.start();

    Patcher& patcher = patcher_on({busy.url(), good.url()});
    RecordingSink sink;
    LogCapture log;
    EXPECT_EQ(patcher.run_patching_process(sink, 100), RunResult::completed);
    EXPECT_TRUE(log.contains("INFO - The file list came from " + good.url()));
    EXPECT_EQ(busy.requests().size(), 1 + patcher.timings.retry_delays.size()) << "asked again, then left";
}

TEST_F(MirrorTest, a_mirror_that_drips_a_list_is_set_aside_and_the_next_serves_it) {
    const SigningKey key = SigningKey::generate();
    for (const bool keyed : {false, true}) {
        SCOPED_TRACE(keyed ? "the release statement drips" : "the file list drips");
        fs::remove_all(game());
        fs::remove_all(config_dir());
        fs::create_directories(game());
        std::atomic<bool> done{false};
        std::atomic<int> dripped{0};
        Mirror dripping;
        put_release(dripping, SIX_FILES, "", keyed ? &key : nullptr);
        // Keyed, the release statement drips; without a key, the file list does.
        const std::string dripped_path = keyed ? "/dorazo_release.json" : "/viruro_rorovovu.csv";
        dripping.answer = [&](const httplib::Request& request, httplib::Response& response) {
            if (request.path != dripped_path) {
                return false;
            }
            // One byte a second: every byte comes well within the wait for data.
            response.set_content_provider(100000, "text/csv", [&](size_t, size_t, httplib::DataSink& sink) {
                if (dripped.load() >= 40 || !sink.write("a", 1)) {
                    return false;
                }
                ++dripped;
                // The wait is cut short once `done` is set, so the server thread ends soon after
                // the run finishes.
                for (int i = 0; i < 100 && !done; ++i) {
                    std::this_thread::sleep_for(10ms);
                }
                return !done.load();
            });
            return true;
        };
        dripping.start();
        Mirror good;
        put_release(good, SIX_FILES, "", keyed ? &key : nullptr);
        good.start();

        Patcher& patcher = patcher_on({dripping.url(), good.url()});
        if (keyed) {
            patcher.list_public_key = key.public_key();
        }
        // A 1 s window for judging speed, so a drip of one byte a second is cut off after a few
        // seconds.
        patcher.timings.minimum_speed_window = 1s;
        RecordingSink sink;
        LogCapture log;
        EXPECT_EQ(patcher.run_patching_process(sink, 100), RunResult::completed);
        // Read before `done` is set, so the count shows what the patcher took and not bytes sent
        // after the run ended.
        const int bytes = dripped.load();
        done = true;
        EXPECT_LT(bytes, 20) << "the drip was cut off by its speed, not waited out";
        EXPECT_TRUE(log.contains("INFO - The file list came from " + good.url()));
        EXPECT_EQ(count_messages(log, "WARNING - Mirror " + dripping.url() + " set aside for the rest of the run: "),
                  1U);
        EXPECT_EQ(dripping.requests().size(), 1U) << "asked once, then set aside for the run";
    }
}

// The mirror serves one download at a time and answers 503 to any request that overlaps it, with
// or without Retry-After. The patcher must lower its limit for the mirror and let each file wait
// its turn rather than fail.
TEST_F(MirrorTest, a_busy_mirror_gets_fewer_downloads_at_once_and_every_file_waits_its_turn) {
    // One download at a time, as behind a connection limit of one: the
    // others are answered 503 while a large file holds the only place.
    std::string big(600000, 'x');
    for (const char* retry_after : {"", "1"}) {
        SCOPED_TRACE(fmt::format("Retry-After \"{}\"", retry_after));
        fs::remove_all(staging());
        std::map<std::string, std::string> files = {{"big.bin", big}, {"b.dll", "bravo"}, {"c.dll", "charlie"},
                                                    {"d.dll", "delta"}};
        Mirror mirror;
        for (const auto& [path, bytes] : files) {
            mirror.put(path, bytes);
        }
        std::atomic<int> in_flight{0};
        std::atomic<int> busy_answers{0};
        mirror.answer = [&, retry_after = std::string(retry_after)](const httplib::Request& request,
                                                                    httplib::Response& response) {
            // fetch_add returns the previous count, so any request that finds one already in
            // flight is undone and answered busy.
            if (in_flight.fetch_add(1) > 0) {
                --in_flight;
                ++busy_answers;
                response.status = 503;
                if (!retry_after.empty()) {
                    response.set_header("Retry-After", retry_after);
                }
                return true;
            }
            const std::string body = request.path == "/big.bin" ? big : files.at(request.path.substr(1));
            // Pieces of at most 60,000 bytes, one every 30 ms, keep big.bin in flight for about
            // ten pieces, around 300 ms, so the other files meet a busy answer.
            response.set_content_provider(
                body.size(), "application/octet-stream",
                [body](size_t offset, size_t, httplib::DataSink& sink) {
                    const std::size_t piece = std::min<std::size_t>(body.size() - offset, 60000);
                    std::this_thread::sleep_for(30ms);
                    return sink.write(body.data() + offset, piece);
                },
                [&](bool) { --in_flight; });
            return true;
        };
        mirror.start();

        Patcher& patcher = patcher_on({mirror.url()});
        patcher.timings.retry_delays = {20ms, 40ms, 80ms};
        // A fixed seed makes the spread of the retry pauses the same on every run.
        patcher.timings.retry_seed = 7;
        RecordingSink sink;
        LogCapture log;
        const auto failed = patcher.download_to_staging(entries_of(files), patcher.cancel_event, sink);

        EXPECT_TRUE(failed.empty()) << format_path_list(failed);
        for (const auto& [path, bytes] : files) {
            EXPECT_EQ(read_file(staging() / path), bytes) << path;
        }
        EXPECT_GE(busy_answers.load(), 1);
        EXPECT_GE(count_messages(log, "WARNING - Mirror " + mirror.url() + " is busy: at most "), 1U);
        for (const std::string& message : log.messages()) {
            if (message.starts_with("WARNING - Retrying")) {
                // Retry warnings here must come only from busy answers waiting for room on this
                // mirror, not from any other failure.
                EXPECT_NE(message.find(" has room (it is busy): HTTP status 503"), std::string::npos)
                    << "only busy answers wait here: " << message;
            }
        }
    }
}

// The only mirror answers 503 to everything. With a 300 ms no-progress limit every file fails,
// each with a "given up on" error, and at least one message names the no-progress limit.
TEST_F(MirrorTest, a_mirror_that_stays_busy_fails_the_files_after_the_no_progress_limit) {
    Mirror busy;
    busy.answer = [](const httplib::Request&, httplib::Response& response) {
        response.status = 503;
        return true;
    };
    busy.start();
    Patcher& patcher = patcher_on({busy.url()});
    patcher.timings.retry_delays = {5ms, 10ms, 20ms};
    patcher.timings.no_progress_limit = 300ms;
    RecordingSink sink;
    LogCapture log;
    const auto failed = patcher.download_to_staging(entries_of(SIX_FILES), patcher.cancel_event, sink);

    EXPECT_EQ(failed.size(), SIX_FILES.size());
    EXPECT_EQ(count_messages(log, "ERROR - Error downloading ", "the server is given up on"), SIX_FILES.size());
    const auto messages = log.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& message) {
        return message.find("(the no-progress limit)") != std::string::npos;
    }));
}

}  // namespace
}  // namespace dorazo
