// The seasonal switch: the season's variants of the seasonal files copied
// over the plain ones, once a season. The calendar is client/season.h.
#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "app/files.h"
#include "app/log.h"
#include "app/native_file.h"
#include "app/platform.h"
#include "app/settings.h"
#include "client/config_files.h"
#include "client/season.h"
#include "patcher/patcher.h"

namespace dorazo {

namespace fs = std::filesystem;

void Patcher::update_season_files() {
    try {
        const std::optional<std::string> season = get_current_season(SEASON_RANGES, today());
        if (!season) {
            return;  // the built-in calendar covers every day
        }
        const SettingsMap stored = settings.get(SEASON_KEY);
        if (setting_equals(settings.get(REPATCH_ALL_KEY), 0) && stored.is_string() &&
            stored.get<std::string>() == *season) {
            logger().info("Season is already set to {}. No updates needed.", *season);
            return;
        }

        const fs::path game = game_dir();
        for (const std::string_view file : SEASONAL_FILES) {
            try {
                const std::string variant = seasonal_variant_name(file, *season);
                const fs::path variant_path = game / to_fs_path(variant);
                const fs::path plain_path = game / to_fs_path(file);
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
        settings.map()[SEASON_KEY] = *season;
        save_settings_locked(settings.map(), config_dir);
    } catch (const std::exception& error) {
        logger().error("Failed to update seasonal files: {}", error.what());
    }
}

}  // namespace dorazo
