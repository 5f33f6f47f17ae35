// Patch runs through the parts operators really put between the patcher and
// its players: nginx as origin servers (mirrors of one patch server) and as a
// caching proxy in front of one of them, fed by dorazo-publish. Each nginx is
// this test's own process (tests/servers/), with a configuration in the
// test's folder, on a loopback port. Linux only; skipped when nginx is not
// installed.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/http_client.h"
#include "patcher/patcher.h"
#include "tests/servers/patch_fixture.h"
#include "tests/servers/server_process.h"
#include "tests/servers/web_servers.h"
#include "tests/support/test_support.h"

namespace dorazo {
namespace {

namespace fs = std::filesystem;
using test::Client;
using test::DownloadWatchingSink;
using test::filler;
using test::LogCapture;
using test::md5_upper;
using test::nginx_cache;
using test::nginx_origin;
using test::read_file;
using test::RecordingSink;
using test::ServerProcess;
using test::start_nginx;
using test::write_file;

class NginxMirrorTest : public test::PatchFixture {
protected:
    void SetUp() override {
        PatchFixture::SetUp();
        nginx_ = test::find_program("nginx");
        if (!nginx_) {
            GTEST_SKIP() << "nginx is not installed (Debian: nginx-light); the tests with real nginx servers need it";
        }
    }

    [[nodiscard]] const std::string& nginx() const { return *nginx_; }

private:
    std::optional<std::string> nginx_;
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
        ServerProcess origin = start_nginx(nginx(), root / "origin", nginx_origin(root / "server"));
        // The cache as the README tells operators to set it up.
        ServerProcess proxy =
            start_nginx(nginx(), root / "proxy", nginx_cache("nginx-cache.conf.in", root / "cache", origin));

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
    ServerProcess first = start_nginx(nginx(), sandbox() / "first", nginx_origin(server, limit));
    ServerProcess second = start_nginx(nginx(), sandbox() / "second", nginx_origin(sandbox() / "copy", limit));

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
    ServerProcess behind = start_nginx(nginx(), sandbox() / "nginx-behind", nginx_origin(sandbox() / "behind"));
    ServerProcess current = start_nginx(nginx(), sandbox() / "nginx-current", nginx_origin(server));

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
