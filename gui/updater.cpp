#include "gui/updater.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <thread>
#include <string_view>
#include <vector>

#include <QDesktopServices>
#include <QMessageBox>
#include <QString>
#include <QUrl>

#include "app/bounded_fetch.h"
#include "app/endpoints.h"
#include "app/http_client.h"
#include "app/log.h"
#include "app/retry_policy.h"
#include "app/text.h"
#include "gui/qt_helpers.h"
#include "gui/site_requests.h"

namespace dorazo {

namespace {

using namespace std::chrono_literals;

// version.txt holds a few bytes; anything much larger is not one.
constexpr std::uint64_t VERSION_FILE_LIMIT = 4096;
// How often a pause between attempts looks whether the window closed.
constexpr auto PAUSE_STEP = 100ms;


// One part of a version, kept as its decimal digits (no leading zeros) and a
// sign, so that parts of any length compare as numbers without overflow.
struct VersionPart {
    bool negative = false;
    std::string digits;  // "0" for zero

    [[nodiscard]] std::string text() const { return negative ? "-" + digits : digits; }
};

// -1, 0 or 1 as a is smaller than, equal to or greater than b.
int compare(const VersionPart& a, const VersionPart& b) {
    if (a.negative != b.negative) {
        return a.negative ? -1 : 1;
    }
    int magnitude = 0;
    if (a.digits.size() != b.digits.size()) {
        magnitude = a.digits.size() < b.digits.size() ? -1 : 1;
    } else if (a.digits != b.digits) {
        magnitude = a.digits < b.digits ? -1 : 1;
    }
    return a.negative ? -magnitude : magnitude;
}

// A whole decimal number: ASCII digits with an optional leading sign and
// optional white space around them. Throws std::invalid_argument otherwise.
VersionPart read_part(std::string_view part) {
    std::string_view text = trim_white_space(part);
    VersionPart number;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        number.negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        throw std::invalid_argument("'" + std::string(part) + "' is not a whole number");
    }
    const auto first_significant = text.find_first_not_of('0');
    number.digits = first_significant == std::string_view::npos ? "0" : std::string(text.substr(first_significant));
    if (number.digits == "0") {
        number.negative = false;
    }
    return number;
}

// Splits at every "." and reads each part. Throws std::invalid_argument.
std::vector<VersionPart> read_version(std::string_view version) {
    std::vector<VersionPart> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = version.find('.', start);
        parts.push_back(read_part(version.substr(start, dot == std::string_view::npos ? dot : dot - start)));
        if (dot == std::string_view::npos) {
            return parts;
        }
        start = dot + 1;
    }
}

// [1, 0, 7]
std::string list_text(const std::vector<VersionPart>& parts) {
    std::string text = "[";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        text += (i == 0 ? "" : ", ") + parts[i].text();
    }
    return text + "]";
}

}  // namespace

bool validate_version_format(const std::string& version) {
    bool valid = false;
    try {
        valid = read_version(version).size() == 3;
    } catch (const std::invalid_argument&) {
        valid = false;
    }
    if (!valid) {
        logger().error("Invalid version format: {}. Expected format: X.Y.Z", version);
    }
    return valid;
}

bool version_is_greater(const std::string& latest_version, const std::string& current_version) {
    std::vector<VersionPart> latest;
    std::vector<VersionPart> current;
    try {
        latest = read_version(latest_version);
        current = read_version(current_version);
    } catch (const std::invalid_argument& error) {
        logger().error("Invalid version format. latest_version: {}, current_version: {}. Error: {}", latest_version,
                       current_version, error.what());
        return false;
    }
    logger().info("Comparing versions: latest_version = {} ({}), current_version = {} ({})", latest_version,
                  list_text(latest), current_version, list_text(current));
    for (std::size_t i = 0; i < latest.size() && i < current.size(); ++i) {
        if (const int order = compare(latest[i], current[i]); order != 0) {
            return order > 0;
        }
    }
    // Equal so far: 1.0.0 is newer than 1.0, 1.0.7 is not newer than 1.0.7.1.
    return latest.size() > current.size();
}

std::optional<std::string> check_for_update(const std::string& current_version) {
    return check_for_update(configured_endpoints().version_url(), current_version);
}

std::optional<std::string> check_for_update(const std::string& version_url, const std::string& current_version,
                                            const std::function<bool()>& stop_requested) {
    try {
        ListRequests requests;
        requests.options = site_request_options(10s, stop_requested);
        // version.txt changes at the same address with every release.
        const std::string address = list_request(version_url, requests.options);
        // A busy or briefly broken server is asked again, as for every list.
        requests.patience = RequestPatience{
            std::make_shared<RetryPolicy>(std::vector<std::chrono::milliseconds>{1s, 2s, 4s}, 30s),
            [&stop_requested](std::chrono::milliseconds pause) {
                const auto end = std::chrono::steady_clock::now() + pause;
                while (std::chrono::steady_clock::now() < end) {
                    if (stop_requested && stop_requested()) {
                        return false;
                    }
                    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                        PAUSE_STEP, end - std::chrono::steady_clock::now()));
                }
                return true;
            }};
        HttpClient client;
        const HttpResponse response =
            request_patiently(requests, "version file", version_url, false, [&] {
                return get_bounded(client, address, VERSION_FILE_LIMIT, requests.options);
            });

        const std::string latest_version(trim_white_space(response.body));
        if (!validate_version_format(latest_version)) {
            logger().error("Failed to validate latest version format.");
            return std::nullopt;
        }
        if (version_is_greater(latest_version, current_version)) {
            logger().info("New version available: {}. Current version: {}", latest_version, current_version);
            return latest_version;
        }
        logger().info("Patcher is up to date.");
        return std::nullopt;
    } catch (const std::exception& error) {
        if (stop_requested && stop_requested()) {
            return std::nullopt;  // the window closed: no failure of the server
        }
        logger().error("Error fetching version file: {}", error.what());
        return std::nullopt;
    }
}

void update_patcher_with_discord_link(QWidget* parent) {
    update_patcher_with_discord_link(parent, configured_endpoints().community_invite_url);
}

void update_patcher_with_discord_link(QWidget* parent, const std::string& invite_url) {
    QMessageBox::information(
        parent, QStringLiteral("Update Available"),
        QStringLiteral(
            "A new version is available! Join our Discord to download the newest version of this patcher."));

    const std::string& link = invite_url;
    logger().info("Opening Discord invite link: {}", link);
    // The desktop's opener reports failure only by its result: that counts as
    // a failure too, so the player is shown the link to open by hand.
    if (QDesktopServices::openUrl(QUrl(QString::fromStdString(link)))) {
        logger().info("Discord invite link opened successfully.");
        return;
    }
    logger().error("Failed to open the Discord invite link: {}", "the desktop has no browser that accepted the link");
    show_copyable_error(parent, QStringLiteral("Error"),
                        QStringLiteral("Failed to open the Discord invite link. Please visit the link manually: %1")
                            .arg(QString::fromStdString(link)));
}

}  // namespace dorazo
