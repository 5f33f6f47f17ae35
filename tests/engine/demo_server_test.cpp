// The demo patch server: the generated folders and what it serves.
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "app/constants.h"
#include "tests/support/test_support.h"
#include "tools/demo_server/demo_server.h"

namespace dorazo::test {
namespace {

using demo::DemoFile;

// A plain sandboxed fixture: each test generates its own demo layout inside the sandbox.
class DemoServerTest : public SandboxedTest {};

TEST_F(DemoServerTest, generated_lists_match_the_server_files_and_the_game_directory_mixes_states) {
    const auto layout = demo::generate_demo(sandbox() / "demo", {7, 3, ""});

    // The expected file list has one "path,digest" line per file in layout order and is compared
    // byte for byte with the server's list below.
    std::string expected_list;
    // Counts per state are indexed by the enum's underlying value; the checks after the loop need
    // each state to be present.
    int states[3] = {0, 0, 0};
    for (const auto& file : layout.files) {
        expected_list += file.path + "," + file.digest + "\n";
        EXPECT_EQ(md5_upper(read_file(layout.server_dir / file.path)), file.digest) << file.path;
        const fs::path local = layout.client_dir / file.path;
        switch (file.state) {
            case DemoFile::State::up_to_date:
                EXPECT_EQ(md5_upper(read_file(local)), file.digest) << file.path;
                break;
            case DemoFile::State::outdated:
                EXPECT_NE(md5_upper(read_file(local)), file.digest) << file.path;
                break;
            case DemoFile::State::missing:
                EXPECT_FALSE(fs::exists(local)) << file.path;
                break;
        }
        ++states[static_cast<int>(file.state)];
    }
    EXPECT_GT(states[0], 0);
    EXPECT_GT(states[1], 1);  // the first-use file and at least one game file
    EXPECT_GT(states[2], 0);
    EXPECT_EQ(read_file(layout.server_dir / "viruro_rorovovu.csv"), expected_list);
    // davoze_zozodur.csv holds only the retired path and a newline, while the game directory still
    // has that file.
    EXPECT_EQ(read_file(layout.server_dir / "davoze_zozodur.csv"), layout.retired_path + "\n");
    EXPECT_EQ(read_file(layout.server_dir / "version.txt"), std::string(CURRENT_VERSION) + "\n");
    EXPECT_TRUE(fs::exists(layout.server_dir / "feed.rss"));

    EXPECT_TRUE(fs::is_regular_file(layout.client_dir / "eqgame.exe"));
    EXPECT_TRUE(fs::is_regular_file(layout.client_dir / layout.retired_path));
    EXPECT_TRUE(fs::is_regular_file(layout.client_dir / "eqlog_Demo_dorazo.txt"));
    // Every season range needs its four clz_ variants present in the game directory.
    for (const auto& season : SEASON_RANGES) {
        const std::string name(season.name);
        for (const auto& variant : {"clz_" + name + ".emt", "clz_" + name + ".eqg", "clz_" + name + ".zon",
                                    "clz_" + name + "_EnvironmentEmitters.txt"}) {
            EXPECT_TRUE(fs::is_regular_file(layout.client_dir / variant)) << variant;
        }
    }
}

TEST_F(DemoServerTest, serves_files_by_decoded_path_and_refuses_paths_outside_the_folder) {
    const auto layout = demo::generate_demo(sandbox() / "demo", {5, 1536, ""});
    // This file lies outside the served folder and is the target of the traversal paths tried
    // below.
    write_file(sandbox() / "demo" / "secret.txt", "outside the server folder");
    demo::DemoServer server(layout.server_dir, {});
    server.start();
    // The base URL names the loopback address, the bound port and a trailing slash.
    EXPECT_EQ(server.base_url(), "http://127.0.0.1:" + std::to_string(server.port()) + "/");

    httplib::Client client("127.0.0.1", server.port());
    const auto root = client.Get("/");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->status, 200);
    const auto feed = client.Get("/feed.rss");
    ASSERT_TRUE(feed);
    EXPECT_EQ(feed->body, read_file(layout.server_dir / "feed.rss"));

    // A 1.5 MiB file in a folder with a blank in its name, streamed.
    const DemoFile& slide = layout.files.back();
    ASSERT_NE(slide.path.find(' '), std::string::npos);
    std::string encoded;
    // Only blanks are percent-encoded, so the server has to decode %20 to find the file.
    for (const char c : slide.path) {
        encoded += c == ' ' ? std::string("%20") : std::string(1, c);
    }
    const auto body = client.Get("/" + encoded);
    ASSERT_TRUE(body);
    EXPECT_EQ(body->status, 200);
    // The streamed body is checked by its md5 rather than compared whole.
    EXPECT_EQ(md5_upper(body->body), slide.digest);

    // Plain and encoded parent steps, a doubled slash, a missing file and a bare folder must all
    // get a 404.
    for (const std::string refused : {"/../secret.txt", "/%2e%2e/secret.txt", "/sounds/../../secret.txt",
                                      "//etc/passwd", "/no_such_file.dat", "/sounds"}) {
        const auto answer = client.Get(refused);
        // The ASSERT comes first because a refused path must still get an HTTP answer, not a
        // dropped connection.
        ASSERT_TRUE(answer) << refused;
        EXPECT_EQ(answer->status, 404) << refused;
    }
}

TEST_F(DemoServerTest, an_empty_file_is_answered_with_its_length_and_ends_at_once) {
    // A first publish's retired-file list is empty: the patcher must get it
    // whole, not wait for the connection to end.
    const auto layout = demo::generate_demo(sandbox() / "demo", {1, 1, ""});
    write_file(layout.server_dir / "davoze_zozodur.csv", "");
    demo::DemoServer server(layout.server_dir, {});
    server.start();
    httplib::Client client("127.0.0.1", server.port());
    // A five-second read timeout turns a body that never ends into a failed request instead of a
    // hung test.
    client.set_read_timeout(5, 0);
    const auto answer = client.Get("/davoze_zozodur.csv");
    ASSERT_TRUE(answer) << httplib::to_string(answer.error());
    EXPECT_EQ(answer->status, 200);
    // The length must be sent as 0, so the client knows at once that the body is complete.
    EXPECT_EQ(answer->get_header_value("Content-Length"), "0");
    EXPECT_EQ(answer->body, "");
}

TEST_F(DemoServerTest, listens_on_loopback_addresses_only) {
    // Any 127.x.y.z dotted quad counts as loopback; the wildcard, a LAN address, the name
    // localhost, trailing text, an octet over 255 and the empty string do not.
    const std::pair<std::string, bool> cases[] = {
        {"127.0.0.1", true}, {"127.1.2.3", true},  {"0.0.0.0", false},    {"192.168.1.10", false},
        {"localhost", false}, {"127.0.0.1x", false}, {"127.0.0.256", false}, {"", false},
    };
    for (const auto& [host, loopback] : cases) {
        EXPECT_EQ(demo::is_loopback_host(host), loopback) << host;
    }
    const auto layout = demo::generate_demo(sandbox() / "demo", {1, 1, ""});
    demo::DemoServer server(layout.server_dir, {"0.0.0.0", 0, 0});
    EXPECT_THROW(server.start(), std::runtime_error);
}

}  // namespace
}  // namespace dorazo::test
