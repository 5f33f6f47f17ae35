// The update notice: the version rules against a real loopback version file,
// and the notice dialog with the browser opener captured.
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
#include "tests/support/test_support.h"

namespace dorazo {
namespace {

using test::LogCapture;
using test::TestServer;

// Points the program's patch server at a loopback server for one test.
class EndpointsOverride {
public:
    explicit EndpointsOverride(const std::string& patch_download_url) : saved_(endpoints()) {
        Endpoints changed = saved_;
        changed.patch_download_url = patch_download_url;
        set_endpoints(changed);
    }
    ~EndpointsOverride() { set_endpoints(saved_); }
    EndpointsOverride(const EndpointsOverride&) = delete;
    EndpointsOverride& operator=(const EndpointsOverride&) = delete;

private:
    Endpoints saved_;
};

// Runs check_for_update against a server whose version.txt holds `body`.
std::optional<std::string> check_with_server_version(const std::string& body, const std::string& own_version) {
    TestServer server;
    server.server().Get("/version.txt", [body](const httplib::Request&, httplib::Response& response) {
        response.set_content(body, "text/plain");
    });
    server.start();
    EndpointsOverride patch_server(server.url("/"));
    return check_for_update(own_version);
}

TEST(CheckForUpdateTest, server_versions_against_own_versions) {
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
    EndpointsOverride patch_server(server.url("/"));
    LogCapture capture;
    EXPECT_EQ(check_for_update("1.0.7"), std::nullopt);
    const auto messages = capture.messages();
    ASSERT_EQ(messages.size(), 1U);
    EXPECT_EQ(messages[0].rfind("ERROR - Error fetching version file: ", 0), 0U) << messages[0];
    EXPECT_NE(messages[0].find("404"), std::string::npos) << messages[0];
}

TEST(VersionRulesTest, parts_are_whole_numbers_compared_as_numbers) {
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

    const struct {
        const char* version;
        bool valid;
    } formats[] = {{"1.0.7", true}, {" 1 . 0 . 7 ", true}, {"+1.-0.7", true}, {"1..7", false},
                   {"1.0.7.", false}, {"1.0.7a", false},   {"1.0.+", false},  {"1.0.1_0", false}};
    for (const auto& [version, valid] : formats) {
        SCOPED_TRACE(version);
        LogCapture capture;
        EXPECT_EQ(validate_version_format(version), valid);
        EXPECT_EQ(capture.messages().size(), valid ? 0U : 1U);
    }
}

// Receives the URLs the program asks the desktop to open, instead of a browser.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened.push_back(url); }
};

struct ShownBox {
    QString title;
    QString text;
    QMessageBox::Icon icon;
};

// Answers every message box as soon as it is shown, recording what it said.
class BoxAnswerer {
public:
    BoxAnswerer() {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
                shown.push_back({box->windowTitle(), box->text(), box->icon()});
                box->accept();
            }
        });
        timer_.start(10);
    }
    std::vector<ShownBox> shown;

private:
    QTimer timer_;
};

class DiscordLinkTest : public ::testing::Test {
protected:
    void TearDown() override { QDesktopServices::unsetUrlHandler(QStringLiteral("https")); }

    UrlCatcher catcher_;
    BoxAnswerer boxes_;
    LogCapture log_;
    const std::string link_ = endpoints().community_invite_url;
};

TEST_F(DiscordLinkTest, the_notice_is_shown_then_the_invite_link_is_opened) {
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher_, "open");
    update_patcher_with_discord_link(nullptr);

    ASSERT_EQ(boxes_.shown.size(), 1U);
    EXPECT_EQ(boxes_.shown[0].title, QStringLiteral("Update Available"));
    EXPECT_EQ(boxes_.shown[0].text,
              QStringLiteral(
                  "A new version is available! Join our Discord to download the newest version of this patcher."));
    EXPECT_EQ(boxes_.shown[0].icon, QMessageBox::Information);
    ASSERT_EQ(catcher_.opened.size(), 1U);
    EXPECT_EQ(catcher_.opened[0].toString().toStdString(), link_);
    EXPECT_EQ(log_.messages(), (std::vector<std::string>{"INFO - Opening Discord invite link: " + link_,
                                                         "INFO - Discord invite link opened successfully."}));
}

TEST_F(DiscordLinkTest, an_opener_that_fails_shows_the_link_to_open_by_hand) {
    // A handler without that slot: the desktop reports that nothing opened the link.
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &catcher_, "no_such_slot");
    update_patcher_with_discord_link(nullptr);

    ASSERT_EQ(boxes_.shown.size(), 2U);
    EXPECT_EQ(boxes_.shown[0].title, QStringLiteral("Update Available"));
    EXPECT_EQ(boxes_.shown[1].title, QStringLiteral("Error"));
    EXPECT_EQ(boxes_.shown[1].text.toStdString(),
              "Failed to open the Discord invite link. Please visit the link manually: " + link_);
    EXPECT_EQ(boxes_.shown[1].icon, QMessageBox::Critical);
    const auto messages = log_.messages();
    ASSERT_EQ(messages.size(), 2U);
    EXPECT_EQ(messages[0], "INFO - Opening Discord invite link: " + link_);
    EXPECT_EQ(messages[1].rfind("ERROR - Failed to open the Discord invite link: ", 0), 0U) << messages[1];
}

}  // namespace
}  // namespace dorazo

#include "updater_test.moc"
