/*
 * Finds which named season today's local date falls in and builds a season's variant of a file
 * name. Both get_current_season overloads share one search, and the one without a date only
 * supplies today from the clock.
 */
#include "client/season.h"

#include <ctime>
#include <string>

#include "app/log.h"
#include "app/native_file.h"

namespace dorazo {

MonthDay today_month_day() {
    const std::time_t now = std::time(nullptr);
    const std::tm local = local_time(now);
    // tm_mon counts months from 0, so January becomes 1; tm_mday already starts at 1.
    return {local.tm_mon + 1, local.tm_mday};
}

std::optional<std::string> get_current_season(const SeasonRanges& season_ranges) {
    return get_current_season(season_ranges, today_month_day());
}

std::optional<std::string> get_current_season(const SeasonRanges& season_ranges, MonthDay today) {
    for (const SeasonRange& season : season_ranges) {
        // bounds is a flat list of start and end pairs; the test i + 1 < size skips a last bound
        // that has no end.
        for (std::size_t i = 0; i + 1 < season.bounds.size(); i += 2) {
            if (season.bounds[i] <= today && today <= season.bounds[i + 1]) {
                logger().debug("Current season is: {}", season.name);
                return std::string(season.name);
            }
        }
    }
    logger().debug("No matching season found.");
    return std::nullopt;
}

std::string seasonal_variant_name(std::string_view plain_name, std::string_view season) {
    const std::string replacement = "clz_" + std::string(season);
    std::string result;
    std::size_t start = 0;
    while (true) {
        const std::size_t found = plain_name.find("clz", start);
        if (found == std::string_view::npos) {
            result += plain_name.substr(start);
            return result;
        }
        result += plain_name.substr(start, found - start);
        result += replacement;
        // Jumping past the three matched characters resumes the search after them, so "clzclz"
        // with season "x" gives "clz_xclz_x".
        start = found + 3;
    }
}

}  // namespace dorazo
