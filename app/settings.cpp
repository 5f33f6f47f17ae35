#include "app/settings.h"

#include <cstdint>
#include <filesystem>
#include <stdexcept>

#include "app/constants.h"
#include "app/files.h"
#include "app/log.h"

namespace dorazo {

namespace fs = std::filesystem;

namespace {

// Far above what the program writes (one level of scalars, a few hundred
// bytes), far below what could hurt: unknown keys may hold small structures.
constexpr int MAX_SETTINGS_DEPTH = 100;
constexpr std::uintmax_t MAX_SETTINGS_FILE_SIZE = 1024 * 1024;

}  // namespace

Settings::Settings(SettingsMap initial) : map_(std::move(initial)) {}

SettingsMap Settings::get(std::string_view key) const {
    std::lock_guard guard(mutex_);
    if (auto it = overrides_.find(key); it != overrides_.end()) {
        return it->second;
    }
    if (auto it = map_.find(key); it != map_.end()) {
        return *it;
    }
    return nullptr;
}

bool Settings::contains(std::string_view key) const {
    std::lock_guard guard(mutex_);
    return overrides_.contains(key) || map_.contains(key);
}

void Settings::set(std::string_view key, SettingsMap value) {
    std::lock_guard guard(mutex_);
    map_[key] = std::move(value);
}

void Settings::override_unsaved(std::string_view key, SettingsMap value) {
    std::lock_guard guard(mutex_);
    overrides_.insert_or_assign(std::string(key), std::move(value));
}

SettingsMap Settings::snapshot() const {
    std::lock_guard guard(mutex_);
    return map_;
}

bool setting_equals(const SettingsMap& value, long long number) {
    if (value.is_boolean()) {
        return (value.get<bool>() ? 1 : 0) == number;
    }
    if (value.is_number_integer()) {
        return value.get<long long>() == number;
    }
    if (value.is_number_float()) {
        return value.get<double>() == static_cast<double>(number);
    }
    return false;
}

bool setting_is_true(const SettingsMap& value) {
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_number()) {
        return value.get<double>() != 0.0;
    }
    return false;
}

std::string get_config_dir() {
    return config_dir_for(host_platform(), environment_variable("APPDATA"), home_directory());
}

std::string settings_path(const fs::path& config_dir) {
    return from_fs_path(config_dir / SETTINGS_FILENAME);
}

SettingsMap default_settings(const std::string& default_eq_path) {
    SettingsMap map = SettingsMap::object();
    map[LAST_DIRECTORY_KEY] = default_eq_path;
    map[RUN_AFTER_PATCH_KEY] = DEFAULT_RUN_AFTER_PATCH;
    map[REPATCH_ALL_KEY] = DEFAULT_REPATCH_ALL;
    map[ENABLE_SOUND_KEY] = DEFAULT_ENABLE_SOUND;
    map[USE_EQEMU_KEY] = DEFAULT_USE_EQEMU;
    map[AUTO_SPLIT_KEY] = DEFAULT_AUTO_SPLIT;
    map[LOG_SPLIT_SIZE_KEY] = DEFAULT_LOG_SPLIT_SIZE;
    map[SEASON_KEY] = DEFAULT_SEASON;
    return map;
}

SettingsMap load_settings(const fs::path& config_dir, const std::string& default_eq_path) {
    const std::string path = settings_path(config_dir);
    logger().debug("Attempting to load configuration from: {}", path);
    SettingsMap defaults = default_settings(default_eq_path);

    if (!exists_quietly(to_fs_path(path))) {
        logger().info("No settings file found. Using default settings: {}", defaults.dump());
        return defaults;
    }
    try {
        logger().info("Found settings file: {}", path);
        // The file is outside input: a hand-edited or damaged one must not
        // take the start-up down. Writing a value out (the log records below)
        // and copying it recurse once per level, so the nesting is bounded
        // while parsing, and the size before reading.
        if (const auto size = fs::file_size(to_fs_path(path)); size > MAX_SETTINGS_FILE_SIZE) {
            throw std::runtime_error(
                fmt::format("the settings file has {} bytes, more than the {} a settings file may have", size,
                            MAX_SETTINGS_FILE_SIZE));
        }
        const std::string text = read_file_bytes(to_fs_path(path));
        SettingsMap loaded = SettingsMap::parse(text, [](int depth, SettingsMap::parse_event_t, SettingsMap&) {
            if (depth > MAX_SETTINGS_DEPTH) {
                throw std::runtime_error(fmt::format("the settings file is nested more than {} levels deep",
                                                     MAX_SETTINGS_DEPTH));
            }
            return true;
        });
        // A path no system accepts is as unreadable as a broken file, and
        // would make every record naming it, and the window's field, that long.
        for (const std::string_view key : {LAST_DIRECTORY_KEY}) {
            const auto found = loaded.is_object() ? loaded.find(key) : loaded.end();
            if (found != loaded.end() && found->is_string() &&
                found->get_ref<const std::string&>().size() > MAX_SETTINGS_PATH_LENGTH) {
                logger().error("The settings value {} is {} bytes long, more than the {} a path may have; using the "
                               "default.",
                               key, found->get_ref<const std::string&>().size(), MAX_SETTINGS_PATH_LENGTH);
                loaded.erase(found);
            }
        }
        logger().debug("Loaded settings from file: {}", loaded.dump());
        if (!loaded.is_object()) {
            throw std::runtime_error(fmt::format("the settings file holds a {}, not an object", loaded.type_name()));
        }
        SettingsMap merged = defaults;
        for (const auto& [key, value] : loaded.items()) {
            merged[key] = value;
        }
        return merged;
    } catch (const nlohmann::json::parse_error& error) {
        logger().error("JSON decode error in settings file: {}", error.what());
    } catch (const std::exception& error) {
        logger().error("Unexpected error while loading settings: {}", error.what());
    }
    return defaults;
}

std::string settings_file_text(const SettingsMap& map, Platform platform) {
    // ensure_ascii writes every other character as \uXXXX (surrogate pairs
    // beyond U+FFFF); replace invalid UTF-8 rather than refusing the save.
    const std::string text = map.dump(DEFAULT_JSON_INDENT, ' ', true, nlohmann::json::error_handler_t::replace);
    return text_to_disk(platform, text);
}

void save_settings_locked(const SettingsMap& map, const fs::path& config_dir) {
    const std::string path = settings_path(config_dir);
    logger().debug("Attempting to save settings to: {}", path);
    try {
        // The configuration directory is never created here: a missing one is a failed save.
        write_file_atomically(to_fs_path(path), settings_file_text(map, host_platform()));
        logger().info("Settings successfully saved to {}", path);
        logger().debug("Saved settings: {}", map.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    } catch (const std::exception& error) {
        logger().error("Error saving settings to {}: {}", path, error.what());
    }
}

void save_settings(Settings& settings, const fs::path& config_dir) {
    std::lock_guard guard(settings.mutex());
    save_settings_locked(settings.map(), config_dir);
}

}  // namespace dorazo
