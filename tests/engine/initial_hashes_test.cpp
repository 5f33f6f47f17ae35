// The reference hash table as built into the program: its size and shape,
// the rows the validation relies on, the walk order and the form of every
// key and digest.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "patcher/initial_hashes.h"

namespace dorazo {
namespace {

constexpr std::string_view key_separator = "\\\\";  // two backslash characters

// The folders and the file name of a key.
std::vector<std::string_view> components(std::string_view key) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t at = key.find(key_separator); at != std::string_view::npos;
         at = key.find(key_separator, start)) {
        parts.push_back(key.substr(start, at - start));
        start = at + key_separator.size();
    }
    parts.push_back(key.substr(start));
    return parts;
}

std::string upper(std::string_view text) {
    std::string result(text);
    std::transform(result.begin(), result.end(), result.begin(),
                   [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; });
    return result;
}

// Where a key falls in a top-down walk: at every level a file (0) comes before
// a folder (1), and names compare by their uppercase form.
std::vector<std::pair<int, std::string>> walk_position(std::string_view key) {
    const std::vector<std::string_view> parts = components(key);
    std::vector<std::pair<int, std::string>> position;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        position.emplace_back(i + 1 == parts.size() ? 0 : 1, upper(parts[i]));
    }
    return position;
}

std::size_t index_of(std::string_view key) {
    const auto table = initial_hashes();
    const auto found = std::find_if(table.begin(), table.end(), [&](const InitialHash& row) { return row.path == key; });
    return static_cast<std::size_t>(found - table.begin());
}

TEST(InitialHashes, holds_every_client_file_level_by_level) {
    const auto table = initial_hashes();
    ASSERT_EQ(table.size(), 8719U);
    std::map<std::size_t, std::size_t> rows_per_level;
    std::set<std::string_view> top_folders;
    for (const InitialHash& row : table) {
        const auto parts = components(row.path);
        ++rows_per_level[parts.size() - 1];
        if (parts.size() > 1) {
            top_folders.insert(parts.front());
        }
    }
    const std::map<std::size_t, std::size_t> expected = {{0, 4111}, {1, 2515}, {2, 1915}, {3, 151}, {4, 27}};
    EXPECT_EQ(rows_per_level, expected);
    EXPECT_EQ(top_folders.size(), 17U);
    for (const std::string_view folder : {"sounds", "uifiles", "SpellEffects", "voice", "maps"}) {
        EXPECT_EQ(top_folders.count(folder), 1U) << folder;
    }
}

TEST(InitialHashes, keeps_the_rows_the_validation_is_known_by) {
    const auto table = initial_hashes();
    ASSERT_EQ(table.size(), 8719U);
    EXPECT_EQ(table.front().path, "!CheckMinSpec.dll");
    EXPECT_EQ(table.front().md5, "450e4acf0ef9dcbfa97d5016e1b93835");
    EXPECT_EQ(table[4110].path, "zonein.eqg");  // the last top-level file
    EXPECT_EQ(table[4111].path, "ActorEffects\\\\8starsp501.dds");
    EXPECT_EQ(table.back().path, "voice\\\\default\\\\wef_m_thanks.mp3");
    EXPECT_LT(index_of("eqgame.exe"), 4111U);

    // The maps rows stand together, abysmal.txt first.
    const std::size_t first_map = index_of("maps\\\\abysmal.txt");
    ASSERT_LT(first_map, table.size());
    std::size_t maps = 0;
    for (std::size_t i = 0; i < table.size(); ++i) {
        if (components(table[i].path).front() == "maps" && components(table[i].path).size() > 1) {
            EXPECT_EQ(i, first_map + maps) << table[i].path;
            ++maps;
        }
    }
    EXPECT_EQ(maps, 121U);
}

TEST(InitialHashes, follows_the_top_down_walk_with_uppercase_names) {
    const auto table = initial_hashes();
    for (std::size_t i = 1; i < table.size(); ++i) {
        ASSERT_LT(walk_position(table[i - 1].path), walk_position(table[i].path))
            << "row " << i - 1 << " " << table[i - 1].path << " before row " << i << " " << table[i].path;
    }
    // '_' sorts after the letters only in uppercase.
    EXPECT_LT(index_of("arelisvillage.mp3"), index_of("arelis_assets.txt"));
    EXPECT_LT(index_of("arelis_assets.txt"), table.size());
}

TEST(InitialHashes, keys_and_digests_are_well_formed) {
    std::set<std::string> keys_ignoring_case;
    std::size_t keys_with_blanks = 0;
    const std::set<std::string> per_player_files = {"EQHOST.TXT", "EQCLIENT.INI", "EQLSUICONFIG.INI"};
    for (const InitialHash& row : initial_hashes()) {
        SCOPED_TRACE(std::string(row.path));
        EXPECT_EQ(row.md5.size(), 32U);
        EXPECT_TRUE(std::all_of(row.md5.begin(), row.md5.end(),
                                [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }));
        EXPECT_TRUE(std::all_of(row.path.begin(), row.path.end(), [](char c) { return c >= 0x20 && c <= 0x7e; }));
        EXPECT_EQ(row.path.find('/'), std::string_view::npos);
        for (const std::string_view part : components(row.path)) {
            // An empty part would be a leading separator or a run of three or more backslashes.
            EXPECT_FALSE(part.empty());
            EXPECT_EQ(part.find('\\'), std::string_view::npos);  // never a single backslash
            EXPECT_NE(part, ".");
            EXPECT_NE(part, "..");
        }
        EXPECT_FALSE(row.path.size() >= 2 && row.path[1] == ':');  // no drive
        EXPECT_EQ(per_player_files.count(upper(components(row.path).back())), 0U);
        EXPECT_TRUE(keys_ignoring_case.insert(upper(row.path)).second);
        if (row.path.find(' ') != std::string_view::npos) {
            ++keys_with_blanks;
        }
    }
    EXPECT_EQ(keys_with_blanks, 2U);
}

}  // namespace
}  // namespace dorazo
