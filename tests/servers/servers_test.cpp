// Patch runs against the servers and caches operators really use: nginx,
// Apache httpd and lighttpd as origins; nginx proxy_cache, varnish, squid and
// haproxy (a balancer, and its cache) in front of one, set up as the README tells operators to and as
// they are often set up without a thought; origins that cut a download or are
// too busy to answer. Each server is the test's own process, from a
// configuration in tests/servers/, on a loopback port (see server_process.h).
// Linux only; a test whose server is not installed skips, saying which.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "app/platform.h"
#include "patcher/patcher.h"
#include "tests/servers/patch_fixture.h"
#include "tests/servers/server_process.h"
#include "tests/servers/web_servers.h"
#include "tests/support/test_support.h"

namespace dorazo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Client;
using test::filler;
using test::find_program;
using test::LogCapture;
using test::read_file;
using test::RecordingSink;
using test::ServerProcess;

// The Debian package of each server program.
const std::map<std::string, std::string> PACKAGES = {
    {"nginx", "nginx-light"}, {"apache2", "apache2"}, {"lighttpd", "lighttpd"},
    {"squid", "squid"},       {"varnishd", "varnish"},   {"haproxy", "haproxy"},
};

// The names a client really has: blanks, letters beyond ASCII, characters
// that must be escaped in an address, an empty file, folders that do not exist yet.
Client awkward_client(const std::string& build) {
    return {
        {"eqgame.exe", "the game, " + build},
        {"Resources/SlideShow/Escape to Norrath.mp3", filler(200000, build[0])},
        {"uifiles/default/\xC3\x84rger und \xC3\x9C" "bel.tga", filler(50000, build[1])},
        {"\xE6\x97\xA5\xE6\x9C\xAC/\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB.txt", "non-Latin, " + build},
        {"sub dir/it's 100% done #1 + more.txt", "characters an address escapes, " + build},
        {"empty.dat", ""},
        {"big file.dat", filler(1500000, build[2])},
    };
}

// A client to publish after `first`: every file changed, one retired (with a
// name beyond ASCII), one added.
Client republished(Client client) {
    for (auto& [path, bytes] : client) {
        if (!bytes.empty()) {
            bytes += " (republished)";
        }
    }
    client.erase("uifiles/default/\xC3\x84rger und \xC3\x9C" "bel.tga");
    client["added in the second build.dll"] = "new";
    return client;
}

// Finds the programs a test needs; the message for GTEST_SKIP when one is missing.
std::optional<std::string> find_programs(const std::vector<std::string>& programs,
                                         std::map<std::string, std::string>& found) {
    for (const std::string& program : programs) {
        const std::optional<std::string> path = find_program(program);
        if (!path) {
            return fmt::format("{} is not installed (Debian: {}); this test runs it", program, PACKAGES.at(program));
        }
        found[program] = *path;
    }
    return std::nullopt;
}

// The way from the patcher to the server folder a test runs through, named for
// its parameter: an origin alone, or a cache in front of an nginx origin.
struct Route {
    std::string name;
    std::string origin;      // "nginx", "apache2", "lighttpd"
    std::string cache = {};  // "", "nginx", "varnishd", "squid", "haproxy" (a balancer, with a cache when careless)
    bool careless = false;   // the cache keeps everything a day, whatever the request says
};

std::string route_name(const testing::TestParamInfo<Route>& info) { return info.param.name; }
void PrintTo(const Route& route, std::ostream* out) { *out << route.name; }

class ServersTest : public test::PatchFixture {
protected:
    // Skips, saying why, unless `programs` are all installed (a test body
    // then returns when IsSkipped()).
    void require_programs(const std::vector<std::string>& programs) {
        if (const std::optional<std::string> missing = find_programs(programs, programs_)) {
            GTEST_SKIP() << *missing;
        }
    }

    // The server folder `root` served by `kind`, at 512 KB/s when `throttled`.
    ServerProcess start_origin(const std::string& kind, const fs::path& folder, const fs::path& root,
                               bool throttled = false) {
        if (kind == "apache2") {
            return test::start_apache(programs_.at(kind), folder, root,
                                      throttled ? "SetOutputFilter RATE_LIMIT\nSetEnv rate-limit 512" : "");
        }
        if (kind == "lighttpd") {
            return test::start_lighttpd(programs_.at(kind), folder, root,
                                        throttled ? "connection.kbytes-per-second = 512" : "");
        }
        return test::start_nginx(programs_.at("nginx"), folder,
                                 test::nginx_origin(root, throttled ? "limit_rate 512k;" : ""));
    }

    // The cache `kind` in front of `origin`.
    ServerProcess start_cache(const std::string& kind, bool careless, const fs::path& folder,
                              const ServerProcess& origin) {
        if (kind == "varnishd") {
            // Carelessly: the built-in VCL, and a day for what the origin gives no lifetime.
            return test::start_varnish(programs_.at(kind), folder, careless ? "" : "varnish-cache.vcl.in", origin,
                                       careless ? 86400 : 120);
        }
        if (kind == "haproxy") {
            return test::start_haproxy(programs_.at(kind), folder, careless, origin);
        }
        if (kind == "squid") {
            return test::start_squid(programs_.at(kind), folder,
                                     careless ? "squid-careless-cache.conf.in" : "squid-cache.conf.in", origin);
        }
        return test::start_nginx(
            programs_.at("nginx"), folder,
            test::nginx_cache(careless ? "nginx-careless-cache.conf.in" : "nginx-cache.conf.in", folder / "cache",
                              origin));
    }

    // The route's programs, or a skip.
    void require_route(const Route& route) {
        std::vector<std::string> programs = {route.origin};
        if (!route.cache.empty()) {
            programs.push_back(route.cache);
        }
        require_programs(programs);
    }

    [[nodiscard]] const std::string& program(const std::string& name) const { return programs_.at(name); }

private:
    std::map<std::string, std::string> programs_;
};

// A patch run's outcome in a failure message: its last messages and the errors it showed.
std::string describe(const RecordingSink& sink) {
    const auto messages = sink.messages();
    std::string text = messages.empty() ? "(no message)" : messages.back();
    for (const std::string& error : sink.errors()) {
        text += "; error: " + error;
    }
    return text;
}

// ---------------------------------------------------------------------------
// A whole client from each origin.

class OriginTest : public ServersTest, public testing::WithParamInterface<Route> {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        require_route(GetParam());
    }
};

TEST_P(OriginTest, a_client_with_blanks_non_ascii_names_and_an_empty_file_arrives_byte_for_byte) {
    const Client client = awkward_client("first");
    ASSERT_NO_FATAL_FAILURE(publish(client, sandbox() / "server"));
    ServerProcess origin = start_origin(GetParam().origin, sandbox() / "origin", sandbox() / "server");

    RecordingSink sink;
    ASSERT_EQ(patch({origin.url()}, sink), RunResult::completed) << describe(sink);
    EXPECT_EQ(sink.messages().back(), "Completed");
    expect_game_folder_equals(client);
}

// The retired-file list holds a name beyond ASCII in UTF-8; Apache (and many
// servers) send it as text/csv with no charset, which HTTP once said meant
// ISO-8859-1.
TEST_P(OriginTest, a_retired_file_with_a_non_ascii_name_is_archived_whatever_charset_the_origin_declares) {
    const Client first = awkward_client("first");
    ASSERT_NO_FATAL_FAILURE(publish(first, sandbox() / "server"));
    const Client second = republished(first);
    ASSERT_NO_FATAL_FAILURE(publish(second, sandbox() / "server"));
    for (const auto& [path, bytes] : first) {
        test::write_file(game() / to_fs_path(path), bytes);
    }
    ServerProcess origin = start_origin(GetParam().origin, sandbox() / "origin", sandbox() / "server");

    RecordingSink sink;
    ASSERT_EQ(patch({origin.url()}, sink), RunResult::completed) << describe(sink);
    expect_game_folder_equals(second);
    EXPECT_TRUE(fs::exists(game() / to_fs_path("uifiles/default/\xC3\x84rger und \xC3\x9C" "bel.tga.archive")))
        << "the retired file is archived";
}

INSTANTIATE_TEST_SUITE_P(Origins, OriginTest,
                         testing::Values(Route{"nginx", "nginx"}, Route{"apache2", "apache2"},
                                         Route{"lighttpd", "lighttpd"}),
                         route_name);

// ---------------------------------------------------------------------------
// Publish, patch, publish again, patch again through a cache.

class CacheTest : public ServersTest, public testing::WithParamInterface<Route> {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        require_route(GetParam());
    }
};

TEST_P(CacheTest, a_client_published_again_arrives_through_the_cache) {
    const Route& route = GetParam();
    const fs::path server = sandbox() / "server";
    const Client first = awkward_client("first");
    ASSERT_NO_FATAL_FAILURE(publish(first, server));
    ServerProcess origin = start_origin(route.origin, sandbox() / "origin", server);
    ServerProcess cache = start_cache(route.cache, route.careless, sandbox() / "cache", origin);
    {
        RecordingSink sink;
        ASSERT_EQ(patch({cache.url()}, sink), RunResult::completed) << describe(sink);
        expect_game_folder_equals(first);
    }

    const Client second = republished(first);
    ASSERT_NO_FATAL_FAILURE(publish(second, server));
    RecordingSink sink;
    ASSERT_EQ(patch({cache.url()}, sink), RunResult::completed) << describe(sink);
    // A cache that answered with the first build's lists leaves the first build.
    expect_game_folder_equals(second);
    EXPECT_TRUE(fs::exists(game() / to_fs_path("uifiles/default/\xC3\x84rger und \xC3\x9C" "bel.tga.archive")))
        << "the retired-file list of the second build";
}

INSTANTIATE_TEST_SUITE_P(
    Caches, CacheTest,
    testing::Values(Route{"nginx_proxy_cache", "nginx", "nginx"}, Route{"varnish", "nginx", "varnishd"},
                    Route{"squid", "nginx", "squid"},
                    Route{"careless_nginx_proxy_cache", "nginx", "nginx", true},
                    Route{"careless_varnish", "nginx", "varnishd", true},
                    Route{"careless_squid", "nginx", "squid", true}, Route{"haproxy", "nginx", "haproxy"},
                    Route{"careless_haproxy_cache", "nginx", "haproxy", true}),
    route_name);

// ---------------------------------------------------------------------------
// A changed large file patched by delta.

// The bytes the run's log says the delta of `path` fetched, or nothing when it was not patched by delta.
std::optional<std::uint64_t> delta_bytes_fetched(const LogCapture& log, const std::string& path) {
    const std::string start = fmt::format("INFO - Patched {} by delta: ", path);
    for (const std::string& message : log.messages()) {
        if (!message.starts_with(start)) {
            continue;
        }
        const std::size_t end = message.find(" bytes fetched");
        const std::size_t begin = message.rfind(' ', end - 1);
        if (end != std::string::npos && begin != std::string::npos) {
            return std::stoull(message.substr(begin + 1, end - begin - 1));
        }
    }
    return std::nullopt;
}

class DeltaTest : public ServersTest, public testing::WithParamInterface<Route> {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        require_route(GetParam());
    }
};

TEST_P(DeltaTest, a_changed_archive_is_patched_by_delta_with_a_small_part_of_its_bytes) {
    const Route& route = GetParam();
    const fs::path server = sandbox() / "server";
    const auto [old_build, new_build] = test::archive_pair(17);
    const Client first = {{"eqgame.exe", "the game, first"}, {"maps/big.arc", old_build}};
    ASSERT_NO_FATAL_FAILURE(publish(first, server));
    ServerProcess origin = start_origin(route.origin, sandbox() / "origin", server);
    std::optional<ServerProcess> cache;
    if (!route.cache.empty()) {
        cache.emplace(start_cache(route.cache, route.careless, sandbox() / "cache", origin));
    }
    const std::string url = cache ? cache->url() : origin.url();
    {
        RecordingSink sink;
        ASSERT_EQ(patch({url}, sink), RunResult::completed) << describe(sink);
    }

    const Client second = {{"eqgame.exe", "the game, second"}, {"maps/big.arc", new_build}};
    ASSERT_NO_FATAL_FAILURE(publish(second, server));
    RecordingSink sink;
    LogCapture log;
    ASSERT_EQ(patch({url}, sink), RunResult::completed) << describe(sink);
    EXPECT_EQ(sink.messages().back(), "Completed");
    expect_game_folder_equals(second);
    const std::optional<std::uint64_t> fetched = delta_bytes_fetched(log, "maps/big.arc");
    ASSERT_TRUE(fetched) << fmt::format("{}", fmt::join(log.messages(), "\n"));
    // One rewritten and one inserted entry, the index and a block at each edge: about 7 % of the file.
    EXPECT_LT(*fetched, new_build.size() / 8);
}

INSTANTIATE_TEST_SUITE_P(Deltas, DeltaTest,
                         testing::Values(Route{"nginx", "nginx"}, Route{"nginx_proxy_cache", "nginx", "nginx"},
                                         Route{"varnish", "nginx", "varnishd"}, Route{"squid", "nginx", "squid"}),
                         route_name);

TEST_F(ServersTest, an_origin_that_ignores_range_serves_a_changed_archive_whole_and_the_run_completes) {
    require_programs({"nginx"});
    if (IsSkipped()) {
        return;
    }
    const fs::path server = sandbox() / "server";
    const auto [old_build, new_build] = test::archive_pair(17);
    ASSERT_NO_FATAL_FAILURE(publish({{"eqgame.exe", "first"}, {"big.arc", old_build}}, server));
    for (const auto& [path, bytes] : Client{{"eqgame.exe", "first"}, {"big.arc", old_build}}) {
        test::write_file(game() / to_fs_path(path), bytes);
    }
    const Client second = {{"eqgame.exe", "second"}, {"big.arc", new_build}};
    ASSERT_NO_FATAL_FAILURE(publish(second, server));
    // max_ranges 0: nginx answers every range request with the whole file.
    ServerProcess origin =
        test::start_nginx(program("nginx"), sandbox() / "origin", test::nginx_origin(server, "max_ranges 0;"));

    RecordingSink sink;
    LogCapture log;
    ASSERT_EQ(patch({origin.url()}, sink), RunResult::completed) << describe(sink);
    expect_game_folder_equals(second);
    EXPECT_FALSE(delta_bytes_fetched(log, "big.arc"));
    const std::vector<std::string> messages = log.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& message) {
        return message.starts_with("INFO - Fetching big.arc whole: ") &&
               message.find("ignores range requests") != std::string::npos;
    })) << fmt::format("{}", fmt::join(messages, "\n"));
}

// ---------------------------------------------------------------------------
// A download cut in the middle.

// Runs `action` once, on a thread of its own, as soon as a download in the
// folder `incoming` has received `bytes`.
class CutAt {
public:
    CutAt(fs::path incoming, std::uintmax_t bytes, std::function<void()> action)
        : thread_([this, folder = std::move(incoming), bytes, on_cut = std::move(action)] {
              while (!done_) {
                  std::error_code error;
                  for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
                       it.increment(error)) {
                      if (it->is_regular_file(error) && it->file_size(error) >= bytes && !error) {
                          on_cut();
                          cut_ = true;
                          return;
                      }
                  }
                  std::this_thread::sleep_for(5ms);
              }
          }) {}
    ~CutAt() {
        done_ = true;
        thread_.join();
    }
    CutAt(const CutAt&) = delete;
    CutAt& operator=(const CutAt&) = delete;

    [[nodiscard]] bool cut() const { return cut_; }

private:
    std::atomic<bool> done_{false};
    std::atomic<bool> cut_{false};
    std::thread thread_;
};

class CutDownloadTest : public ServersTest, public testing::WithParamInterface<Route> {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        require_route(GetParam());
    }
};

// The server the patcher talks to is killed while the big file is a third
// in, and started again: the run's next attempt asks for the rest.
TEST_P(CutDownloadTest, a_download_cut_in_the_middle_resumes_and_the_run_completes) {
    const Route& route = GetParam();
    const Client client = awkward_client("first");
    ASSERT_NO_FATAL_FAILURE(publish(client, sandbox() / "server"));
    // Only the big file is missing.
    for (const auto& [path, bytes] : client) {
        if (path != "big file.dat") {
            test::write_file(game() / to_fs_path(path), bytes);
        }
    }
    // Files written in the last second have only weak validators (Apache):
    // a range is then never asked under one. A server folder is older.
    for (const auto& item : fs::recursive_directory_iterator(sandbox() / "server")) {
        fs::last_write_time(item.path(), fs::file_time_type::clock::now() - 1h);
    }
    ServerProcess origin = start_origin(route.origin, sandbox() / "origin", sandbox() / "server", true);
    std::optional<ServerProcess> cache;
    if (!route.cache.empty()) {
        cache.emplace(start_cache(route.cache, false, sandbox() / "cache", origin));
    }
    ServerProcess& front = cache ? *cache : origin;
    // The waits a player's patcher makes: long enough for the server to come back.
    timings.retry_delays = {1s, 2s, 4s};

    RecordingSink sink;
    LogCapture log;
    RunResult result = RunResult::failed;
    {
        CutAt cut(config_dir() / "incoming", 500000, [&] { front.restart(); });
        result = patch({front.url()}, sink);
        EXPECT_TRUE(cut.cut()) << "the download was cut";
    }
    ASSERT_EQ(result, RunResult::completed) << describe(sink);
    expect_game_folder_equals(client);
    const auto messages = log.messages();
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
        return m.starts_with("WARNING - Retrying download of big file.dat");
    })) << "the connection broke";
    std::string story;
    for (const std::string& message : messages) {
        if (message.find("big file.dat") != std::string::npos) {
            story += message + "\n";
        }
    }
    EXPECT_FALSE(log.contains("DEBUG - The server sent big file.dat whole again; starting from the first byte."))
        << "the rest was asked for, and served:\n"
        << story;
}

INSTANTIATE_TEST_SUITE_P(Servers, CutDownloadTest,
                         testing::Values(Route{"nginx", "nginx"}, Route{"apache2", "apache2"},
                                         Route{"lighttpd", "lighttpd"},
                                         Route{"nginx_proxy_cache", "nginx", "nginx"},
                                         Route{"varnish", "nginx", "varnishd"}, Route{"squid", "nginx", "squid"},
                                         Route{"haproxy", "nginx", "haproxy"}),
                         route_name);

// The only mirror goes away while the big file is half in, and the run gives
// up; the next run, with the mirror back, asks for the rest only.
TEST_F(ServersTest, a_download_a_failed_run_left_half_done_resumes_in_the_next_run) {
    require_programs({"nginx"});
    if (IsSkipped()) {
        return;
    }
    const Client client = awkward_client("first");
    ASSERT_NO_FATAL_FAILURE(publish(client, sandbox() / "server"));
    for (const auto& [path, bytes] : client) {
        if (path != "big file.dat") {
            test::write_file(game() / to_fs_path(path), bytes);
        }
    }
    ServerProcess origin = start_origin("nginx", sandbox() / "origin", sandbox() / "server", true);
    {
        RecordingSink sink;
        CutAt cut(config_dir() / "incoming", 750000, [&] { origin.stop(); });
        EXPECT_EQ(patch({origin.url()}, sink), RunResult::failed) << describe(sink);
        ASSERT_TRUE(cut.cut());
    }

    origin.restart();
    const fs::path access_log = sandbox() / "origin" / "access.log";
    const std::size_t before = fs::file_size(access_log);
    RecordingSink sink;
    ASSERT_EQ(patch({origin.url()}, sink), RunResult::completed) << describe(sink);
    expect_game_folder_equals(client);
    // nginx logs each request as '"GET /address HTTP/1.1" STATUS BYTES ...'.
    const std::string requests = read_file(access_log).substr(before);
    EXPECT_NE(requests.find("/big%20file.dat?md5="), std::string::npos) << requests;
    EXPECT_EQ(requests.find("HTTP/1.1\" 200 1500000"), std::string::npos)
        << "the big file was fetched whole again:\n" << requests;
    EXPECT_NE(requests.find("HTTP/1.1\" 206 "), std::string::npos) << "no range asked for:\n" << requests;
}

// ---------------------------------------------------------------------------
// An origin too busy to answer every request.

struct Busy {
    std::string name;
    std::string http;    // at nginx's http {} level
    std::string server;  // inside the origin's server {} block
};

std::string busy_name(const testing::TestParamInfo<Busy>& info) { return info.param.name; }
void PrintTo(const Busy& busy, std::ostream* out) { *out << busy.name; }

class BusyOriginTest : public ServersTest, public testing::WithParamInterface<Busy> {
protected:
    void SetUp() override {
        ServersTest::SetUp();
        require_programs({"nginx"});
    }
};

TEST_P(BusyOriginTest, a_busy_origin_still_ends_completed) {
    const Busy& busy = GetParam();
    Client client = awkward_client("first");
    for (int i = 0; i < 8; ++i) {
        client[fmt::format("data/part{}.dat", i)] = filler(60000, static_cast<char>('a' + i));
    }
    client["retired.dll"] = "retired by the second publish";
    ASSERT_NO_FATAL_FAILURE(publish(client, sandbox() / "server"));
    client.erase("retired.dll");
    ASSERT_NO_FATAL_FAILURE(publish(client, sandbox() / "server"));
    test::write_file(game() / "retired.dll", "retired by the second publish");
    ServerProcess origin = test::start_nginx(
        program("nginx"), sandbox() / "origin",
        busy.http + test::nginx_origin(sandbox() / "server", busy.server));

    // Pauses long enough for a request rate of five a second (as the run's
    // own of a second and more are), far too short to wait out the big file
    // holding the only connection: only waiting for a turn gets every file.
    timings.retry_delays = {300ms, 600ms, 1200ms};
    RecordingSink sink;
    ASSERT_EQ(patch({origin.url()}, sink), RunResult::completed) << describe(sink);
    EXPECT_EQ(sink.messages().back(), "Completed");
    expect_game_folder_equals(client);
    EXPECT_TRUE(fs::exists(game() / "retired.dll.archive")) << "the retired-file list arrived";
}

INSTANTIATE_TEST_SUITE_P(
    Origins, BusyOriginTest,
    testing::Values(
        // One connection per player: the big file holds it (throttled), the
        // other requests get 503 meanwhile.
        Busy{"one_connection_per_player", "limit_conn_zone $binary_remote_addr zone=addr:1m;\n",
             "limit_conn addr 1;\n    limit_conn_status 503;\n    limit_rate 1m;"},
        // A request rate: 503 for what comes sooner, asked to come back in a second.
        Busy{"request_rate_with_retry_after", "limit_req_zone $binary_remote_addr zone=rate:1m rate=5r/s;\n",
             "limit_req zone=rate;\n    limit_req_status 503;\n    add_header Retry-After 1 always;"},
        Busy{"request_rate_without_retry_after", "limit_req_zone $binary_remote_addr zone=rate:1m rate=5r/s;\n",
             "limit_req zone=rate;\n    limit_req_status 503;"}),
    busy_name);

// ---------------------------------------------------------------------------
// The README shows operators the configurations these tests run.

TEST(ServerConfigurations, the_readme_shows_the_cache_configurations_the_tests_run) {
    const std::string readme = read_file(DORAZO_README);
    // The values the README shows where a test fills in its own.
    const std::map<std::string, std::string> shown = {
        {"@LISTEN@", "80"},
        {"@ORIGIN@", "origin.example.org"},
        {"@ORIGIN_HOST@", "origin.example.org"},
        {"@ORIGIN_PORT@", "80"},
        {"@CACHE_DIR@", "/var/cache/nginx/patch"},
    };
    for (const char* name : {"nginx-cache.conf.in", "varnish-cache.vcl.in", "squid-cache.conf.in"}) {
        SCOPED_TRACE(name);
        // As a README code block: every line indented by four blanks.
        std::string block;
        const std::string text = test::server_configuration(name, shown);
        for (std::size_t start = 0; start < text.size();) {
            const std::size_t end = std::min(text.find('\n', start), text.size());
            const std::string line = text.substr(start, end - start);
            block += (line.empty() ? "" : "    ") + line + "\n";
            start = end + 1;
        }
        EXPECT_NE(readme.find(block), std::string::npos)
            << "README.md does not show tests/servers/" << name << " as it is:\n"
            << block;
    }
}

}  // namespace
}  // namespace dorazo
