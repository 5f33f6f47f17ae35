// The update notice: the version rules against a real loopback version file,
// and the notice dialog with the browser opener captured.
#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QObject>
#include <QTimer>
#include <QUrl>

#include <gtest/gtest.h>

#include "app/endpoints.h"
#include "gui/updater.h"
#include "tests/gui/gui_test_support.h"
#include "tests/support/test_support.h"

namespace dorazo {
namespace {

using test::LogCapture;
using test::TestServer;

// The version file's address on a loopback patch server.
std::string version_url_of(const TestServer& server) {
    // The other addresses keep their defaults, and version_url() is then asked for the address, so
    // the test uses whatever path it builds from the loopback download address.
    Endpoints addresses = default_endpoints();
    addresses.patch_download_url = server.url("/");
    return addresses.version_url();
}

// Runs check_for_update against a server whose version.txt holds `body`.
std::optional<std::string> check_with_server_version(const std::string& body, const std::string& own_version) {
    // The server lives only for this call: check_for_update must finish before it is destroyed on
    // return. The handler captures `body` by value.
    TestServer server;
    server.server().Get("/version.txt", [body](const httplib::Request&, httplib::Response& response) {
        response.set_content(body, "text/plain");
    });
    server.start();
    return check_for_update(version_url_of(server), own_version);
}

// Each case gives the server's body, our own version, the expected result and the exact log lines.
// A trailing newline or blanks around the server's text are trimmed. A server version that is not
// three parts is refused with two ERROR lines. Own versions of other lengths still compare part by
// part: 1.0.0 is newer than 1.0, but 1.0.7 is not newer than 1.0.7.1.
TEST(CheckForUpdateTest, the_servers_version_is_reported_only_when_newer_than_our_own) {
    using Lines = std::vector<std::string>;
    const struct {
        std::string server;
        std::string own;
        std::optional<std::string> expected;
        Lines log;
    } cases[] = {
        {"1.0.10", "1.0.7", "1.0.10",
         {"INFO - Comparing versions: latest_version = 1.0.10 ([1, 0, 10]), current_version = 1.0.7 ([1, 0, 7])",
          "INFO - New version available: 1.0.10. Current version: 1.0.7"}},
        {"1.0.7", "1.0.7", std::nullopt,
         {"INFO - Comparing versions: latest_version = 1.0.7 ([1, 0, 7]), current_version = 1.0.7 ([1, 0, 7])",
          "INFO - Patcher is up to date."}},
        {"1.0.6", "1.0.7", std::nullopt,
         {"INFO - Comparing versions: latest_version = 1.0.6 ([1, 0, 6]), current_version = 1.0.7 ([1, 0, 7])",
          "INFO - Patcher is up to date."}},
        {"2.0.0", "1.9.9", "2.0.0",
         {"INFO - Comparing versions: latest_version = 2.0.0 ([2, 0, 0]), current_version = 1.9.9 ([1, 9, 9])",
          "INFO - New version available: 2.0.0. Current version: 1.9.9"}},
        {"1.0.8\n", "1.0.7", "1.0.8",
         {"INFO - Comparing versions: latest_version = 1.0.8 ([1, 0, 8]), current_version = 1.0.7 ([1, 0, 7])",
          "INFO - New version available: 1.0.8. Current version: 1.0.7"}},
        {"  1.0.8  ", "1.0.7", "1.0.8",
         {"INFO - Comparing versions: latest_version = 1.0.8 ([1, 0, 8]), current_version = 1.0.7 ([1, 0, 7])",
          "INFO - New version available: 1.0.8. Current version: 1.0.7"}},
        {"1.1", "1.0.7", std::nullopt,
         {"ERROR - Invalid version format: 1.1. Expected format: X.Y.Z",
          "ERROR - Failed to validate latest version format."}},
        {"1.0.8.1", "1.0.7", std::nullopt,
         {"ERROR - Invalid version format: 1.0.8.1. Expected format: X.Y.Z",
          "ERROR - Failed to validate latest version format."}},
        {"v1.0.8", "1.0.7", std::nullopt,
         {"ERROR - Invalid version format: v1.0.8. Expected format: X.Y.Z",
          "ERROR - Failed to validate latest version format."}},
        {"", "1.0.7", std::nullopt,
         {"ERROR - Invalid version format: . Expected format: X.Y.Z",
          "ERROR - Failed to validate latest version format."}},
        {"1.0.0", "1.0", "1.0.0",
         {"INFO - Comparing versions: latest_version = 1.0.0 ([1, 0, 0]), current_version = 1.0 ([1, 0])",
          "INFO - New version available: 1.0.0. Current version: 1.0"}},
        {"1.0.7", "1.0.7.1", std::nullopt,
         {"INFO - Comparing versions: latest_version = 1.0.7 ([1, 0, 7]), current_version = 1.0.7.1 ([1, 0, 7, 1])",
          "INFO - Patcher is up to date."}},
        // A malformed own version (from the settings) never reports an update.
        {"9.9.9", "1.x.7", std::nullopt,
         {"ERROR - Invalid version format. latest_version: 9.9.9, current_version: 1.x.7. Error: 'x' is not a whole "
          "number",
          "INFO - Patcher is up to date."}},
    };
    // A fresh LogCapture per case keeps each case's lines apart, and SCOPED_TRACE names the
    // failing case.
    for (const auto& [server, own, expected, log] : cases) {
        SCOPED_TRACE("server \"" + server + "\", own \"" + own + "\"");
        LogCapture capture;
        EXPECT_EQ(check_with_server_version(server, own), expected);
        EXPECT_EQ(capture.messages(), log);
    }
}

TEST(CheckForUpdateTest, a_missing_version_file_is_no_update) {
    TestServer server;
    server.start();  // no handlers: every request is answered with 404
    LogCapture capture;
    // Exactly one message is expected, so a 404 brings no retry warning, unlike the 503 in the
    // busy-server test below.
    EXPECT_EQ(check_for_update(version_url_of(server), "1.0.7"), std::nullopt);
    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 1U);
    // rfind(prefix, 0) can match only at position 0, so comparing it to 0 asks whether the message
    // starts with the prefix.
    EXPECT_EQ(messages[0].rfind("ERROR - Error fetching version file: ", 0), 0U) << messages[0];
    EXPECT_NE(messages[0].find("404"), std::string::npos) << messages[0];
}

TEST(CheckForUpdateTest, the_version_file_is_asked_for_past_every_cache) {
    std::vector<std::string> targets;
    std::string cache_control;
    TestServer server;
    // The handler keeps the last Cache-Control header and every request target, so the test can
    // compare the two calls.
    server.server().Get("/version.txt", [&](const httplib::Request& request, httplib::Response& response) {
        cache_control = request.get_header_value("Cache-Control");
        // The target holds the path with its query string, which is where the cache-busting
        // parameter shows.
        targets.push_back(request.target);
        response.set_content("1.0.8", "text/plain");
    });
    server.start();
    EXPECT_EQ(check_for_update(version_url_of(server), "1.0.7"), "1.0.8");
    // A second call is needed to prove the query differs from one request to the next.
    EXPECT_EQ(check_for_update(version_url_of(server), "1.0.7"), "1.0.8");
    EXPECT_EQ(cache_control, "no-cache") << "a CDN must revalidate it: it changes at the same address";
    // Many caches ignore no-cache: each request is at an address none has seen.
    ASSERT_EQ(targets.size(), 2U);
    EXPECT_TRUE(targets[0].starts_with("/version.txt?t=")) << targets[0];
    EXPECT_NE(targets[0], targets[1]);
}

TEST(CheckForUpdateTest, a_busy_server_is_asked_again_for_the_version_file) {
    std::atomic<int> asked{0};
    TestServer server;
    // fetch_add returns the count before the increment, so only the first request sees 0 and is
    // answered 503; every later one gets the version.
    server.server().Get("/version.txt", [&](const httplib::Request&, httplib::Response& response) {
        if (asked.fetch_add(1) == 0) {
            response.status = 503;
            return;
        }
        response.set_content("1.0.8", "text/plain");
    });
    server.start();
    LogCapture capture;
    EXPECT_EQ(check_for_update(version_url_of(server), "1.0.7"), "1.0.8");
    // Two requests: the 503 was retried once and the retry succeeded.
    EXPECT_EQ(asked.load(), 2);
    const auto messages = capture.messages();
    ASSERT_FALSE(messages.empty());
    // Attempts are counted from 1, so the first retry is logged as attempt 2, naming the full
    // version address.
    EXPECT_EQ(messages[0].rfind("WARNING - Retrying the version file " + version_url_of(server) + ", attempt 2", 0),
              0U)
        << messages[0];
}

// Parts are read as signed whole numbers of any size. With 1.0.10 against 1.0.9, 10 > 9 even
// though "10" < "9" as text. -1 is less than 0, and -0 equals 0, so 1.0.-0 is not greater than
// 1.0.0.
TEST(VersionRulesTest, versions_compare_part_by_part_as_whole_numbers) {
    const struct {
        const char* latest;
        const char* current;
        bool greater;
    } cases[] = {
        {"1.0.10", "1.0.9", true},         // not compared as text
        {"+1. 02 .3", "1.2.3", false},     // sign, blanks and leading zeros read as the same numbers
        {"1.2.4", " 1 .2.+3", true},
        {"1.0.100000000000000000000", "1.0.99999999999999999999", true},  // beyond 64 bits
        {"1.0.-1", "1.0.0", false},
        {"1.0.0", "1.0.-1", true},
        {"1.0.-0", "1.0.0", false},
    };
    for (const auto& [latest, current, greater] : cases) {
        SCOPED_TRACE(std::string(latest) + " vs " + current);
        EXPECT_EQ(version_is_greater(latest, current), greater);
    }
}

// A valid version is exactly three parts, each an optional sign and digits with blanks around it.
// An empty part, a trailing dot, a letter or an underscore makes it invalid.
TEST(VersionRulesTest, only_three_whole_number_parts_make_a_valid_version) {
    const struct {
        const char* version;
        bool valid;
    } formats[] = {{"1.0.7", true}, {" 1 . 0 . 7 ", true}, {"+1.-0.7", true}, {"1..7", false},
                   {"1.0.7.", false}, {"1.0.7a", false},   {"1.0.+", false},  {"1.0.1_0", false}};
    for (const auto& [version, valid] : formats) {
        SCOPED_TRACE(version);
        LogCapture capture;
        EXPECT_EQ(validate_version_format(version), valid);
        // Only a refusal is logged: one message when invalid, none when valid.
        EXPECT_EQ(capture.messages().size(), valid ? 0U : 1U);
    }
}

// The fixture captures opened URLs (catcher_), message boxes (boxes_) and log lines (log_), so the
// dialog runs without a browser or a person.
class DiscordLinkTest : public ::testing::Test {
protected:
    // Unsetting the https handler here, before the members are destroyed, keeps later tests from
    // routing links to a catcher that no longer exists.
    void TearDown() override { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); }

    test::OpenedUrls catcher_;
    test::ModalCloser boxes_;
    LogCapture log_;
    // The expected link is read once from the configured endpoints, the same source the code under
    // test is compared against.
    const std::string link_ = configured_endpoints().community_invite_url;
};

TEST_F(DiscordLinkTest, the_notice_is_shown_then_the_invite_link_is_opened) {
    // Every https URL opened through QDesktopServices now goes to catcher_'s "open" slot instead
    // of a browser.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher_, "open");
    update_patcher_with_discord_link(nullptr);

    // On success only the notice appears; no error box follows.
    ASSERT_EQ(boxes_.boxes().size(), 1U);
    EXPECT_EQ(boxes_.boxes()[0].title, "Update Available");
    EXPECT_EQ(boxes_.boxes()[0].text,
              "A new version is available! Join our Discord to download the newest version of this patcher.");
    EXPECT_EQ(boxes_.boxes()[0].icon, QMessageBox::Information);
    ASSERT_EQ(catcher_.opened.size(), 1U);
    EXPECT_EQ(catcher_.opened[0].toString().toStdString(), link_);
    EXPECT_EQ(log_.messages(), (std::vector<std::string>{"INFO - Opening Discord invite link: " + link_,
                                                         "INFO - Discord invite link opened successfully."}));
}

TEST_F(DiscordLinkTest, an_opener_that_fails_shows_the_link_to_open_by_hand) {
    // A handler without that slot: the desktop reports that nothing opened the link.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher_, "no_such_slot");
    update_patcher_with_discord_link(nullptr);

    // The notice comes first, then the error box, in that order.
    ASSERT_EQ(boxes_.boxes().size(), 2U);
    EXPECT_EQ(boxes_.boxes()[0].title, "Update Available");
    EXPECT_EQ(boxes_.boxes()[1].title, "Error");
    EXPECT_EQ(boxes_.boxes()[1].text,
              "Failed to open the Discord invite link. Please visit the link manually: " + link_);
    EXPECT_EQ(boxes_.boxes()[1].icon, QMessageBox::Critical);
    EXPECT_TRUE(boxes_.boxes()[1].selectable);  // the link can be copied
    const auto messages = log_.messages();
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_EQ(messages[0], "INFO - Opening Discord invite link: " + link_);
    // Only the prefix is checked; the rest of the line is whatever reason the desktop gave.
    EXPECT_EQ(messages[1].rfind("ERROR - Failed to open the Discord invite link: ", 0), 0U) << messages[1];
}

}  // namespace
}  // namespace dorazo

