#pragma once
// The seasonal calendar. The switch itself, Patcher::update_season_files,
// is a stage of the run: patcher/season_files.cpp.

#include <optional>
#include <string>

#include "app/constants.h"

namespace dorazo {

// Today's local month and day from the system's clock. Any thread.
[[nodiscard]] MonthDay today_month_day();

// The first season of the table, in table order, whose range (start and end
// inclusive) holds `today`, or none.
[[nodiscard]] std::optional<std::string> get_current_season(const SeasonRanges& season_ranges, MonthDay today);
// The same for today's date (today_month_day).
[[nodiscard]] std::optional<std::string> get_current_season(const SeasonRanges& season_ranges);

// The seasonal variant of a plain name: every "clz" becomes "clz_<season>".
[[nodiscard]] std::string seasonal_variant_name(std::string_view plain_name, std::string_view season);

}  // namespace dorazo
