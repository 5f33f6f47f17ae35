#pragma once
// The configuration directory and the settings store.
//
// The settings map is one insertion-ordered JSON object shared by the engine
// and the main window. `Settings` keeps it beside the one lock that guards it
// (and the engine's game directory); every read, change and save goes through
// that lock, and a save holds it for the whole write.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/platform.h"

namespace dorazo {

using SettingsMap = nlohmann::ordered_json;

class Settings {
public:
    explicit Settings(SettingsMap initial);
    Settings(const Settings&) = delete;
    Settings& operator=(const Settings&) = delete;

    // The lock guarding the map and the engine's game directory.
    [[nodiscard]] std::mutex& mutex() const { return mutex_; }
    // The map itself, as saved (without the overrides); only touch it while
    // holding mutex().
    [[nodiscard]] SettingsMap& map() { return map_; }
    [[nodiscard]] const SettingsMap& map() const { return map_; }

    // Convenience accessors, each taking the lock for its own duration.
    [[nodiscard]] SettingsMap get(std::string_view key) const;  // null when absent
    [[nodiscard]] bool contains(std::string_view key) const;
    void set(std::string_view key, SettingsMap value);
    // A value get() returns in place of the saved one for the rest of the
    // process; never written to settings.json (the command line's choices for
    // one run).
    void override_unsaved(std::string_view key, SettingsMap value);
    [[nodiscard]] SettingsMap snapshot() const;

private:
    mutable std::mutex mutex_;
    SettingsMap map_;
    std::map<std::string, SettingsMap, std::less<>> overrides_;  // read by get(), never saved
};

// A switch compared with a whole number: true counts as 1, false as 0; a
// number compares by value; anything else never matches.
[[nodiscard]] bool setting_equals(const SettingsMap& value, long long number);
// A switch read as a truth value: true or any non-zero number.
[[nodiscard]] bool setting_is_true(const SettingsMap& value);

// The longest path a settings value may hold, in bytes: above the longest
// path any system accepts (32,767 UTF-16 units on Windows).
inline constexpr std::size_t MAX_SETTINGS_PATH_LENGTH = 32 * 1024;

// The configuration directory as the environment gives it (created by nobody
// here). Only the front ends' start-up asks: everything else is handed the
// directory it found.
[[nodiscard]] std::string get_config_dir();
// settings.json in the configuration directory `config_dir`.
[[nodiscard]] std::string settings_path(const std::filesystem::path& config_dir);

// The eight default keys, in order, with last_directory = default_eq_path.
[[nodiscard]] SettingsMap default_settings(const std::string& default_eq_path);

// Loads settings.json of `config_dir` merged over the defaults; never fails
// (logs and returns the defaults).
[[nodiscard]] SettingsMap load_settings(const std::filesystem::path& config_dir, const std::string& default_eq_path);

// The exact text save_settings writes for a map on a platform: 4-blank
// indent, ASCII only, platform line ends, no final line end.
[[nodiscard]] std::string settings_file_text(const SettingsMap& map, Platform platform);

// Writes the whole map to settings.json of `config_dir` under the settings
// lock; never fails (logs). Writes beside the file and renames over it, so a
// failed save never leaves a truncated file.
void save_settings(Settings& settings, const std::filesystem::path& config_dir);
// The same for a map the caller already holds the lock for.
void save_settings_locked(const SettingsMap& map, const std::filesystem::path& config_dir);

}  // namespace dorazo
