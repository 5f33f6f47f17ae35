#pragma once
// The seasonal calendar. The switch itself, Patcher::update_season_files,
// lives in season.cpp beside it.

#include <optional>
#include <string>

#include "app/constants.h"

namespace dorazo {

// Today's local month and day, or the date fixed by set_today_for_testing.
// Any thread.
[[nodiscard]] MonthDay today_month_day();
// Fixes the date the program sees (tests); std::nullopt returns to the clock.
void set_today_for_testing(std::optional<MonthDay> fixed);

// The first season of the table, in table order, whose range (start and end
// inclusive) holds today's date, or none.
[[nodiscard]] std::optional<std::string> get_current_season(const SeasonRanges& season_ranges);

// The seasonal variant of a plain name: every "clz" becomes "clz_<season>".
[[nodiscard]] std::string seasonal_variant_name(std::string_view plain_name, std::string_view season);

}  // namespace dorazo
