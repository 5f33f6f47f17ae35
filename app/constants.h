#pragma once
// Every fixed value that more than one place needs, or that names a file, a
// server address, a default or a text the player sees.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "build_config.h"

namespace dorazo {

// Identity and start-up
inline constexpr std::string_view CURRENT_VERSION = DORAZO_VERSION;
// How the patcher names itself to the servers.
inline constexpr std::string_view USER_AGENT = "DorazoPatcher/" DORAZO_VERSION;
inline constexpr std::string_view WINDOWS_EQ_PATH = R"(C:\Program Files (x86)\Steam\steamapps\common\EverQuest)";
inline constexpr std::string_view LINUX_EQ_PATH = "/path/to/your/EverQuest";
inline constexpr std::string_view DEFAULT_LOG_LEVEL = "INFO";
inline constexpr std::string_view LOG_FILE_NAME = "patcher.log";
// Held by the window and the command-line patcher for the whole process.
inline constexpr std::string_view LOCK_FILE_NAME = "patcher.lock";
inline constexpr std::string_view ALREADY_RUNNING_MESSAGE = "Dorazo Patcher is already running.";

// Settings store
inline constexpr std::string_view SETTINGS_FILENAME = "settings.json";
inline constexpr int DEFAULT_RUN_AFTER_PATCH = 1;
inline constexpr int DEFAULT_REPATCH_ALL = 1;
inline constexpr int DEFAULT_ENABLE_SOUND = 1;
inline constexpr int DEFAULT_USE_EQEMU = 0;
inline constexpr int DEFAULT_AUTO_SPLIT = 1;
inline constexpr int DEFAULT_LOG_SPLIT_SIZE = 100;
inline constexpr std::nullptr_t DEFAULT_SEASON = nullptr;
inline constexpr int DEFAULT_JSON_INDENT = 4;
// The keys of settings.json.
inline constexpr std::string_view LAST_DIRECTORY_KEY = "last_directory";
inline constexpr std::string_view RUN_AFTER_PATCH_KEY = "run_after_patch";
inline constexpr std::string_view REPATCH_ALL_KEY = "repatch_all";
inline constexpr std::string_view ENABLE_SOUND_KEY = "enable_sound";
inline constexpr std::string_view USE_EQEMU_KEY = "use_eqemu";
inline constexpr std::string_view AUTO_SPLIT_KEY = "auto_split";
inline constexpr std::string_view LOG_SPLIT_SIZE_KEY = "log_split_size";
inline constexpr std::string_view SEASON_KEY = "season";
inline constexpr std::string_view FIRST_USE_KEY = "first_use";
// Written by the updater of an earlier release: the version the window
// compares with the server's.
inline constexpr std::string_view CURRENT_VERSION_KEY = "current_version";

// Patch server and downloads. The base address ends in "/" and the derived
// addresses are plain concatenations.
inline const std::string PATCH_DOWNLOAD_URL = "http://" DORAZO_PATCH_HOST "/";
// The hosts of the patch server's further mirrors, blanks between them, tried
// after PATCH_DOWNLOAD_URL in this order; empty when it has none.
inline constexpr std::string_view PATCH_MIRROR_HOSTS = DORAZO_PATCH_MIRROR_HOSTS;
inline constexpr std::string_view CSV_FILENAME = "viruro_rorovovu.csv";
inline constexpr std::string_view ARC_FILENAME = "davoze_zozodur.csv";
inline constexpr std::string_view VERSION_FILENAME = "version.txt";
inline constexpr int DOWNLOAD_TIMEOUT = 10;  // seconds
inline constexpr std::size_t CHUNK_SIZE = 4096;  // bytes
inline constexpr std::string_view TEMP_FILE_PREFIX = "temp_";
// The signed release statement beside the lists (and its signature, its name
// plus ".sig"): the one thing a build with the operator's key trusts.
inline constexpr std::string_view RELEASE_STATEMENT_FILENAME = "dorazo_release.json";
// The most the patcher takes of each: a client of 10,000 files has a list of
// under 1 MB and a statement of under 2 MB. A body that goes on is refused as
// soon as it passes the bound, before it fills memory or the disk.
inline constexpr std::uint64_t MAX_RELEASE_STATEMENT_SIZE = std::uint64_t{16} * 1024 * 1024;
inline constexpr std::uint64_t MAX_FILE_LIST_SIZE = std::uint64_t{16} * 1024 * 1024;
inline constexpr std::uint64_t MAX_RETIRED_LIST_SIZE = std::uint64_t{16} * 1024 * 1024;

// Verification and first use
inline constexpr std::array<std::string_view, 2> EXEMPT_FILES = {"eqclient.ini", "eqhost.txt"};
inline constexpr std::array<std::string_view, 1> PATCH_ON_FIRST_USE_OR_REPATCH = {"eqlsUIConfig.ini"};

// Game client
inline constexpr std::string_view EXE_FILE = "eqgame.exe";
inline constexpr std::string_view PATCHME_ARG = "patchme";
inline constexpr std::string_view DEFAULT_EQEMU_LOGIN_HOST = DORAZO_EQEMU_LOGIN_HOST ":5999";
inline constexpr std::string_view DEFAULT_DORAZO_LOGIN_HOST = DORAZO_LOGIN_ADDRESS ":5999";
inline constexpr std::string_view SOUND_TRUE = "TRUE";
inline constexpr std::string_view SOUND_FALSE = "FALSE";

struct MonthDay {
    int month;
    int day;
    friend constexpr auto operator<=>(MonthDay, MonthDay) = default;
};
struct SeasonRange {
    std::string_view name;
    std::vector<MonthDay> bounds;  // read two at a time: start, end (both inclusive)
};
using SeasonRanges = std::vector<SeasonRange>;
inline const SeasonRanges SEASON_RANGES = {
    {"march", {{3, 21}, {6, 20}}},
    {"june", {{6, 21}, {9, 20}}},
    {"september", {{9, 21}, {9, 30}, {11, 1}, {11, 30}}},
    {"halloween", {{10, 1}, {10, 31}}},
    {"december", {{12, 1}, {12, 31}}},
    {"january", {{1, 1}, {3, 20}}},
};
inline constexpr std::array<std::string_view, 4> SEASONAL_FILES = {
    "clz.emt", "clz.eqg", "clz.zon", "clz_EnvironmentEmitters.txt"};
inline constexpr std::string_view LOG_PREFIX = "eqlog_";
inline constexpr std::string_view INI_SUFFIX = "_dorazo.ini";

// The log split size the window and the command line fall back on, in MB.
inline constexpr int DEFAULT_ARCHIVE_SIZE_MB = 100;
// Site addresses of the main window and the update notice
inline const std::string PATCH_NOTES_RSS_URL = "https://" DORAZO_FORUM_HOST "/c/announcements/patch-notes/15.rss";
inline const std::string WEBSITE_URL = "https://" DORAZO_WEBSITE_HOST "/";
inline const std::string FORUMS_URL = "https://" DORAZO_FORUM_HOST "/";
inline const std::string WIKI_URL = "https://" DORAZO_WIKI_HOST "/";
inline const std::string WIKI_STATUS_URL = "http://" DORAZO_WIKI_HOST;
inline const std::string COMMUNITY_INVITE_URL = DORAZO_COMMUNITY_INVITE_URL;

}  // namespace dorazo
