// Placeholder: the seasonal switch lands here.
#include "client/season.h"
#include "patcher/patcher.h"

namespace dorazo {

MonthDay today_month_day() { return {1, 1}; }
void set_today_for_testing(std::optional<MonthDay>) {}
std::optional<std::string> get_current_season(const SeasonRanges&) { return std::nullopt; }
void Patcher::update_season_files() {}

}  // namespace dorazo
