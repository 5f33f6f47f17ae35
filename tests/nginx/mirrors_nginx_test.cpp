// Patch runs through the parts operators really put between the patcher and
// its players: nginx as origin servers (mirrors of one patch server) and as a
// caching proxy in front of one of them, fed by dorazo-publish. Each nginx is
// this test's own process, with a configuration in the test's folder, on a
// loopback port. Linux only; skipped when nginx is not installed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/constants.h"
#include "app/http_client.h"
#include "app/platform.h"
#include "app/settings.h"
#include "patcher/patcher.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace dorazo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::LogCapture;
using test::md5_upper;
using test::read_file;
using test::RecordingSink;
using test::write_file;

// The nginx executable, or nothing when it is not installed.
std::optional<std::string> find_nginx() {
    std::vector<std::string> candidates;
    if (const char* path = std::getenv("PATH")) {
        std::string entries = path;
        std::size_t start = 0;
        while (start <= entries.size()) {
            const std::size_t end = std::min(entries.find(':', start), entries.size());
            if (end > start) {
                candidates.push_back(entries.substr(start, end - start) + "/nginx");
            }
            start = end + 1;
        }
    }
    candidates.emplace_back("/usr/sbin/nginx");
    for (const std::string& candidate : candidates) {
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

// Starts `arguments` (the first is the program) and returns its process id.
pid_t spawn(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (const int error = posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ); error != 0) {
        throw std::runtime_error(fmt::format("cannot start {}: error {}", arguments.front(), error));
    }
    return pid;
}

// Runs `arguments` to its end and returns its exit status (-1: killed by a signal).
int run(const std::vector<std::string>& arguments) {
    const pid_t pid = spawn(arguments);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A loopback port nobody listens on at this moment.
int free_port() {
    const int socket_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(socket_fd);
        throw std::runtime_error("cannot find a free port");
    }
    close(socket_fd);
    return ntohs(address.sin_port);
}

bool accepts_connections(int port) {
    const int socket_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected = connect(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(socket_fd);
    return connected;
}

// One nginx, a single process in the foreground, serving `server_block` (the
// inside of a server {} block; "listen" is added) from its own folder.
class Nginx {
public:
    Nginx(std::string executable, fs::path folder, std::string server_block, std::string http_extra = {})
        : executable_(std::move(executable)), folder_(std::move(folder)) {
        fs::create_directories(folder_ / "tmp");
        // A port taken between the probe and nginx's bind makes nginx exit: try another.
        for (int attempt = 0; attempt < 5 && pid_ == 0; ++attempt) {
            port_ = free_port();
            write_file(folder_ / "nginx.conf", configuration(server_block, http_extra));
            const pid_t pid = spawn({executable_, "-p", from_fs_path(folder_), "-c", from_fs_path(folder_ / "nginx.conf"),
                                     "-e", from_fs_path(folder_ / "error.log")});
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            while (std::chrono::steady_clock::now() < deadline) {
                if (accepts_connections(port_)) {
                    pid_ = pid;
                    break;
                }
                int status = 0;
                if (waitpid(pid, &status, WNOHANG) == pid) {
                    break;  // it ended: the port was taken, or the configuration is wrong
                }
                std::this_thread::sleep_for(20ms);
            }
            if (pid_ == 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
        if (pid_ == 0) {
            throw std::runtime_error("nginx did not start: " + read_error_log());
        }
    }
    ~Nginx() { stop(); }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    // Ends the server at once: connections in flight break off.
    void stop() {
        if (pid_ != 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = 0;
        }
    }

    [[nodiscard]] int port() const { return port_; }
    [[nodiscard]] std::string url() const { return fmt::format("http://127.0.0.1:{}/", port_); }

private:
    [[nodiscard]] std::string configuration(const std::string& server_block, const std::string& http_extra) const {
        const std::string dir = from_fs_path(folder_);
        return fmt::format(R"(
{user}
daemon off;
master_process off;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 256; }}
http {{
    access_log off;
    default_type application/octet-stream;
    client_body_temp_path {dir}/tmp/body;
    proxy_temp_path {dir}/tmp/proxy;
    fastcgi_temp_path {dir}/tmp/fastcgi;
    uwsgi_temp_path {dir}/tmp/uwsgi;
    scgi_temp_path {dir}/tmp/scgi;
    {http_extra}
    server {{
        listen 127.0.0.1:{port};
        {server_block}
    }}
}}
)",
                           fmt::arg("user", geteuid() == 0 ? "user root;" : ""), fmt::arg("dir", dir),
                           fmt::arg("http_extra", http_extra), fmt::arg("port", port_),
                           fmt::arg("server_block", server_block));
    }

    [[nodiscard]] std::string read_error_log() const {
        try {
            return read_file(folder_ / "error.log");
        } catch (const std::exception&) {
            return "(no error log)";
        }
    }

    std::string executable_;
    fs::path folder_;
    int port_ = 0;
    pid_t pid_ = 0;
};

// An origin: the server folder as static files.
std::string origin_block(const fs::path& root, const std::string& extra = {}) {
    return fmt::format("root {};\n        {}", from_fs_path(root), extra);
}

// A caching proxy in front of `origin`: every answer kept for a long time,
// keyed on the whole address (query included); a request that asks for
// revalidation (Cache-Control: no-cache) goes to the origin and refreshes the
// cached copy.
std::pair<std::string, std::string> caching_proxy_blocks(const fs::path& cache, const Nginx& origin) {
    const std::string http = fmt::format("proxy_cache_path {} keys_zone=patch:4m inactive=30d;", from_fs_path(cache));
    const std::string server = fmt::format(R"(
        location / {{
            proxy_pass http://127.0.0.1:{};
            proxy_cache patch;
            proxy_cache_key $scheme$proxy_host$request_uri;
            proxy_cache_valid 200 206 30d;
            proxy_cache_bypass $http_cache_control;
            add_header X-Cache-Status $upstream_cache_status always;
        }})",
                                           origin.port());
    return {http, server};
}

// The files of a client build: relative path to bytes.
using Client = std::map<std::string, std::string>;

std::string filler(std::size_t size, char seed) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + i / 253 + static_cast<std::size_t>(seed)) & 0xFF);
    }
    return bytes;
}

class NginxMirrorTest : public test::SandboxedTest {
protected:
    void SetUp() override {
        SandboxedTest::SetUp();
        nginx_ = find_nginx();
        if (!nginx_) {
            GTEST_SKIP() << "nginx is not installed (Debian: nginx-light); the tests with real nginx servers need it";
        }
        fs::create_directories(game());
        settings_ = std::make_unique<Settings>(default_settings(from_fs_path(game())));
        settings_->set("run_after_patch", 0);
        settings_->set("first_use", false);
        settings_->set("auto_split", 0);
    }

    void TearDown() override {
        patcher_.reset();
        SandboxedTest::TearDown();
    }

    [[nodiscard]] fs::path game() const { return sandbox() / "game"; }
    [[nodiscard]] const std::string& nginx() const { return *nginx_; }

    // Writes `client` as a client build in its own folder and publishes it
    // into `server_dir` with dorazo-publish, over whatever is there.
    void publish(const Client& client, const fs::path& server_dir) {
        const fs::path build = sandbox() / fmt::format("build-{}", builds_++);
        for (const auto& [path, bytes] : client) {
            write_file(build / path, bytes);
        }
        // A second build here retires a file of a small client on purpose.
        ASSERT_EQ(run({DORAZO_PUBLISH_EXE, "--quiet", "--allow-mass-retire", from_fs_path(build),
                       from_fs_path(server_dir)}),
                  0)
            << "dorazo-publish failed";
    }

    // A patch run from `mirrors` (base addresses, in order).
    RunResult patch(const std::vector<std::string>& mirrors, ProgressSink& sink, bool digest_in_addresses = true) {
        patcher_ = std::make_unique<Patcher>(game(), *settings_, mirrors.front() + "viruro_rorovovu.csv",
                                             config_dir());
        patcher_->endpoints.patch_download_url = mirrors.front();
        patcher_->endpoints.patch_mirror_urls.assign(mirrors.begin() + 1, mirrors.end());
        patcher_->list_public_key.reset();
        patcher_->timings.cleanup_pause = 10ms;
        patcher_->timings.retry_delays = {10ms, 10ms, 10ms};
        patcher_->digest_in_game_file_addresses = digest_in_addresses;
        return patcher_->run_patching_process(sink, 100);
    }

    // The game folder holds exactly `client`, byte for byte, besides the two
    // files every run writes and the retired files' archives.
    void expect_game_folder_equals(const Client& client) {
        std::set<std::string> found;
        for (const auto& item : fs::recursive_directory_iterator(game())) {
            const std::string path = item.path().lexically_relative(game()).generic_string();
            if (item.is_regular_file() && path != "eqhost.txt" && path != "eqclient.ini" &&
                !path.ends_with(".archive")) {
                found.insert(path);
            }
        }
        std::set<std::string> expected;
        for (const auto& [path, bytes] : client) {
            expected.insert(path);
            if (fs::is_regular_file(game() / path)) {
                EXPECT_TRUE(read_file(game() / path) == bytes) << path << " differs from the client published";
            }
        }
        EXPECT_EQ(found, expected);
    }

private:
    std::optional<std::string> nginx_;
    std::unique_ptr<Settings> settings_;
    std::unique_ptr<Patcher> patcher_;
    int builds_ = 0;
};

const Client FIRST_CLIENT = {
    {"eqgame.exe", "the game, first build"},
    {"a.dll", filler(300000, 'a')},
    {"sub dir/c.dat", filler(120000, 'c')},
    {"maps/zone.txt", "a map"},
    {"old.dll", "retired by the second build"},
};

// The same paths with new bytes (same sizes too), one file gone, one new.
Client second_client() {
    Client client = FIRST_CLIENT;
    client["eqgame.exe"] = "the game, second build";
    client["a.dll"] = filler(300000, 'A');
    client["sub dir/c.dat"] = filler(120000, 'C');
    client.erase("old.dll");
    client["new.dll"] = "added by the second build";
    return client;
}

TEST_F(NginxMirrorTest, a_caching_proxy_never_serves_a_stale_file_because_each_version_has_its_own_address) {
    struct Case {
        const char* name;
        bool digest_in_addresses;
    };
    // Without the digest in the address the cache answers with the first
    // build's bytes: the proof that the proxy really caches.
    const Case cases[] = {{"with the digest in the address", true}, {"without it", false}};
    for (const auto& [name, digest_in_addresses] : cases) {
        SCOPED_TRACE(name);
        const fs::path root = sandbox() / fmt::format("case-{}", digest_in_addresses);
        fs::remove_all(game());
        fs::create_directories(game());
        fs::remove_all(config_dir());
        ASSERT_NO_FATAL_FAILURE(publish(FIRST_CLIENT, root / "server"));
        Nginx origin(nginx(), root / "origin", origin_block(root / "server"));
        const auto [proxy_http, proxy_server] = caching_proxy_blocks(root / "cache", origin);
        Nginx proxy(nginx(), root / "proxy", proxy_server, proxy_http);

        {
            RecordingSink sink;
            ASSERT_EQ(patch({proxy.url()}, sink, digest_in_addresses), RunResult::completed) << sink.messages().back();
            expect_game_folder_equals(FIRST_CLIENT);
        }

        const Client second = second_client();
        ASSERT_NO_FATAL_FAILURE(publish(second, root / "server"));
        RecordingSink sink;
        LogCapture log;
        const RunResult result = patch({proxy.url()}, sink, digest_in_addresses);

        const std::string new_a = second.at("a.dll");
        HttpClient client;
        const std::string plain = client.get(proxy.url() + "a.dll").body;
        const std::string pinned = client.get(proxy.url() + "a.dll?md5=" + md5_upper(new_a)).body;
        EXPECT_TRUE(pinned == new_a) << "a new address reaches the origin";
        if (digest_in_addresses) {
            ASSERT_EQ(result, RunResult::completed) << sink.messages().back();
            expect_game_folder_equals(second);
            EXPECT_TRUE(fs::exists(game() / "old.dll.archive")) << "the retired-file list is not taken from the cache";
        } else {
            EXPECT_EQ(result, RunResult::failed);
            EXPECT_EQ(sink.messages().back(), "Error");
            EXPECT_TRUE(plain == FIRST_CLIENT.at("a.dll")) << "the cache holds the first build's a.dll";
            const auto messages = log.messages();
            EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& m) {
                return m.starts_with("ERROR - Downloaded file a.dll does not match its expected hash");
            }));
            EXPECT_TRUE(read_file(game() / "a.dll") == FIRST_CLIENT.at("a.dll")) << "nothing installed";
        }
    }
}

TEST_F(NginxMirrorTest, a_cache_that_ignores_no_cache_still_hands_on_the_lists_of_the_latest_publish) {
    // Configured carelessly: every answer kept for a day whatever the request
    // or the origin says, no bypass for the lists. Only an address the cache
    // has not seen reaches the origin.
    const fs::path server = sandbox() / "server";
    ASSERT_NO_FATAL_FAILURE(publish(FIRST_CLIENT, server));
    Nginx origin(nginx(), sandbox() / "origin", origin_block(server));
    const std::string http =
        fmt::format("proxy_cache_path {} keys_zone=patch:4m inactive=30d;", from_fs_path(sandbox() / "cache"));
    const std::string careless = fmt::format(R"(
        location / {{
            proxy_pass http://127.0.0.1:{};
            proxy_cache patch;
            proxy_cache_valid 200 1d;
            proxy_ignore_headers Cache-Control Expires;
        }})",
                                             origin.port());
    Nginx proxy(nginx(), sandbox() / "proxy", careless, http);
    {
        RecordingSink sink;
        ASSERT_EQ(patch({proxy.url()}, sink), RunResult::completed) << sink.messages().back();
        expect_game_folder_equals(FIRST_CLIENT);
    }
    // The proof that this cache answers a list from its copy when asked at an
    // address it has seen.
    HttpClient client;
    HttpRequestOptions no_cache;
    ask_caches_to_revalidate(no_cache);
    const std::string cached_list = client.get(proxy.url() + "viruro_rorovovu.csv", no_cache).body;

    const Client second = second_client();
    ASSERT_NO_FATAL_FAILURE(publish(second, server));
    EXPECT_EQ(client.get(proxy.url() + "viruro_rorovovu.csv", no_cache).body, cached_list)
        << "the cache answered from the origin: it does not show the fault";
    RecordingSink sink;
    ASSERT_EQ(patch({proxy.url()}, sink), RunResult::completed) << sink.messages().back();
    expect_game_folder_equals(second);
    EXPECT_TRUE(fs::exists(game() / "old.dll.archive")) << "the retired-file list of the second publish";
}

// Counts the downloads the run has ended and runs `at_count` once, on the
// run's thread, when `count` of them have.
class DownloadWatchingSink : public RecordingSink {
public:
    DownloadWatchingSink(std::size_t count, std::function<void()> at_count)
        : count_(count), at_count_(std::move(at_count)) {}
    void update_download_progress(std::size_t files_done, std::size_t, std::uint64_t,
                                  std::optional<std::uint64_t>) override {
        if (files_done >= count_ && at_count_) {
            std::exchange(at_count_, nullptr)();
        }
    }

private:
    std::size_t count_;
    std::function<void()> at_count_;
};

TEST_F(NginxMirrorTest, a_mirror_stopped_in_the_middle_of_a_run_leaves_the_rest_to_the_other) {
    Client client;
    client["eqgame.exe"] = "the game";
    for (int i = 0; i < 18; ++i) {
        client[fmt::format("data/file{:02}.dat", i)] = filler(200000, static_cast<char>('a' + i));
    }
    client["old.dll"] = "retired";
    const fs::path server = sandbox() / "server";
    ASSERT_NO_FATAL_FAILURE(publish(client, server));
    client.erase("old.dll");
    ASSERT_NO_FATAL_FAILURE(publish(client, server));
    write_file(game() / "old.dll", "retired");
    // Mirrors are copies of the server folder (rsync keeps the times: so does this).
    fs::copy(server, sandbox() / "copy", fs::copy_options::recursive);
    // Slow enough that downloads are in flight when the first mirror stops.
    const std::string limit = "limit_rate 1m;";
    Nginx first(nginx(), sandbox() / "first", origin_block(server, limit));
    Nginx second(nginx(), sandbox() / "second", origin_block(sandbox() / "copy", limit));

    DownloadWatchingSink sink(4, [&] { first.stop(); });
    LogCapture log;
    ASSERT_EQ(patch({first.url(), second.url()}, sink), RunResult::completed) << sink.messages().back();

    expect_game_folder_equals(client);
    EXPECT_TRUE(fs::exists(game() / "old.dll.archive")) << "the retired-file list from the mirror still up";
    EXPECT_TRUE(log.contains("INFO - The file list came from " + first.url()));
    const auto messages = log.messages();
    const auto count = [&](const std::string& prefix, const std::string& ending) {
        return std::count_if(messages.begin(), messages.end(),
                             [&](const std::string& m) { return m.starts_with(prefix) && m.ends_with(ending); });
    };
    EXPECT_EQ(count("WARNING - Mirror " + first.url() + " set aside for the rest of the run: ", ""), 1);
    EXPECT_GE(count("INFO - Downloaded data/", " from " + first.url()), 1);
    EXPECT_GE(count("INFO - Downloaded data/", " from " + second.url()), 1);
    EXPECT_EQ(count("INFO - Downloaded data/", ""), 18);
}

TEST_F(NginxMirrorTest, a_file_a_mirror_holds_in_an_old_copy_comes_from_the_other_and_the_mirror_is_set_aside) {
    const Client second = second_client();
    const fs::path server = sandbox() / "server";
    ASSERT_NO_FATAL_FAILURE(publish(FIRST_CLIENT, server));
    ASSERT_NO_FATAL_FAILURE(publish(second, server));
    // The first mirror is out of step for one file: its old copy.
    fs::copy(server, sandbox() / "behind", fs::copy_options::recursive);
    write_file(sandbox() / "behind" / "a.dll", FIRST_CLIENT.at("a.dll"));
    // The game folder needs only that file.
    for (const auto& [path, bytes] : second) {
        write_file(game() / path, path == "a.dll" ? FIRST_CLIENT.at("a.dll") : bytes);
    }
    Nginx behind(nginx(), sandbox() / "nginx-behind", origin_block(sandbox() / "behind"));
    Nginx current(nginx(), sandbox() / "nginx-current", origin_block(server));

    RecordingSink sink;
    LogCapture log;
    ASSERT_EQ(patch({behind.url(), current.url()}, sink), RunResult::completed) << sink.messages().back();

    expect_game_folder_equals(second);
    EXPECT_TRUE(log.contains("INFO - Downloaded a.dll from " + current.url()));
    const auto messages = log.messages();
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [&](const std::string& m) {
                                return m.starts_with("WARNING - Mirror " + behind.url() +
                                                     " set aside for the rest of the run: ");
                            }),
              1);
}

}  // namespace
}  // namespace dorazo
