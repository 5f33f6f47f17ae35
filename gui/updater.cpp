// Placeholder: the update notice lands here.
#include "gui/updater.h"

namespace dorazo {

bool validate_version_format(const std::string&) { return false; }
bool version_is_greater(const std::string&, const std::string&) { return false; }
std::optional<std::string> check_for_update(const std::string&) { return std::nullopt; }
void update_patcher_with_discord_link(QWidget*) {}

}  // namespace dorazo
