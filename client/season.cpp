#include "client/season.h"

#include <ctime>
#include <exception>
#include <filesystem>
#include <system_error>

#include "app/files.h"
#include "app/log.h"
#include "app/native_file.h"
#include "app/platform.h"
#include "app/settings.h"
#include "client/config_files.h"
#include "patcher/patcher.h"

namespace dorazo {

namespace fs = std::filesystem;

MonthDay today_month_day() {
    const std::time_t now = std::time(nullptr);
    const std::tm local = local_time(now);
    return {local.tm_mon + 1, local.tm_mday};
}

std::optional<std::string> get_current_season(const SeasonRanges& season_ranges) {
    return get_current_season(season_ranges, today_month_day());
}

std::optional<std::string> get_current_season(const SeasonRanges& season_ranges, MonthDay today) {
    for (const SeasonRange& season : season_ranges) {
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
        start = found + 3;
    }
}

void Patcher::update_season_files() {
    try {
        const std::optional<std::string> season = get_current_season(SEASON_RANGES, today());
        if (!season) {
            return;  // the built-in calendar covers every day
        }
        const SettingsMap stored = settings.get("season");
        if (setting_equals(settings.get("repatch_all"), 0) && stored.is_string() &&
            stored.get<std::string>() == *season) {
            logger().info("Season is already set to {}. No updates needed.", *season);
            return;
        }

        const std::string directory = game_dir();
        for (const std::string_view file : SEASONAL_FILES) {
            try {
                const std::string variant = seasonal_variant_name(file, *season);
                const fs::path variant_path = to_fs_path(join_path(host_platform(), directory, variant));
                const fs::path plain_path = to_fs_path(join_path(host_platform(), directory, file));
                if (fs::exists(variant_path)) {
                    // The copy is renamed over the plain file, which would ignore its read-only mode.
                    refuse_read_only_target(plain_path);
                    copy_file_with_metadata(variant_path, plain_path);
                    logger().info("Updated {} to {}", file, variant);
                } else {
                    logger().warn("Seasonal file {} not found.", variant);
                }
            } catch (const std::exception& error) {
                logger().error("Failed to update {}: {}", file, error.what());
            }
        }

        // Stored and saved under one hold of the settings lock, so the main
        // window never saves a map between the change and its save.
        std::lock_guard guard(settings.mutex());
        settings.map()["season"] = *season;
        save_settings_locked(settings.map());
    } catch (const std::exception& error) {
        logger().error("Failed to update seasonal files: {}", error.what());
    }
}

}  // namespace dorazo
