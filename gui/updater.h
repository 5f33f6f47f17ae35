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
// Fetches version.txt from the patch server; the server's version when newer,
// nothing otherwise. Any thread; `stop_requested`, asked about once a second,
// ends the request early (a window that closes). Never throws.
[[nodiscard]] std::optional<std::string> check_for_update(const std::string& current_version,
                                                          const std::function<bool()>& stop_requested = {});
// Shows the notice over `parent` and opens the community invite link (UI thread).
void update_patcher_with_discord_link(QWidget* parent);

}  // namespace dorazo
