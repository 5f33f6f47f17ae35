#pragma once
// The update notice: the version logic and the notice dialog.

#include <functional>
#include <optional>
#include <string>

class QWidget;

namespace dorazo {

// True for X.Y.Z (three whole decimal numbers); logs and returns false otherwise.
[[nodiscard]] bool validate_version_format(const std::string& version);
// True when latest is newer than current, compared number by number.
[[nodiscard]] bool version_is_greater(const std::string& latest_version, const std::string& current_version);
// Fetches the version file at `version_url`; the server's version when newer,
// nothing otherwise. Any thread; `stop_requested`, asked about once a second,
// ends the request early (a window that closes). Never throws.
[[nodiscard]] std::optional<std::string> check_for_update(const std::string& version_url,
                                                          const std::string& current_version,
                                                          const std::function<bool()>& stop_requested = {});
// The same against start-up's patch server.
[[nodiscard]] std::optional<std::string> check_for_update(const std::string& current_version);
// Shows the notice over `parent` and opens `invite_url`, or start-up's
// community invite link (UI thread).
void update_patcher_with_discord_link(QWidget* parent, const std::string& invite_url);
void update_patcher_with_discord_link(QWidget* parent);

}  // namespace dorazo
