#pragma once

#include <optional>
#include <string>

#include "app/constants.h"

namespace dorazo {

// Today's local month and day. Tests can fix the date the program sees.
[[nodiscard]] MonthDay today_month_day();
void set_today_for_testing(std::optional<MonthDay> fixed);

// The first season of the table whose range holds today's date, or none.
[[nodiscard]] std::optional<std::string> get_current_season(const SeasonRanges& season_ranges);

}  // namespace dorazo
