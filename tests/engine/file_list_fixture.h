// The fixture of the file-list and digest-cache tests: a sandboxed game folder,
// its settings and a Patcher made on first use.
#pragma once

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/constants.h"
#include "app/platform.h"
#include "app/settings.h"
#include "patcher/patcher.h"
#include "tests/support/test_support.h"

namespace dorazo::test {

namespace fs = std::filesystem;

// Adds to the sandbox an empty game folder, default settings that name it, and one Patcher shared
// by every call within a test; the local list path lies in the sandbox's config folder.
class FileListTest : public SandboxedTest {
protected:
    void SetUp() override {
        SandboxedTest::SetUp();
        fs::create_directories(game());
        // The settings are built after the folder exists, so they name a real directory.
        settings_ = std::make_unique<Settings>(default_settings(from_fs_path(game())));
    }

    [[nodiscard]] fs::path game() const { return sandbox() / "game"; }
    // This is the game folder in the form the patcher writes in its log lines, so tests can build
    // expected messages from it.
    [[nodiscard]] std::string game_text() const { return normalize_path(host_platform(), from_fs_path(game())); }
    [[nodiscard]] fs::path local_list() const { return config_dir() / std::string(CSV_FILENAME); }

    // The Patcher is made on the first call only, and list_url is read then; later calls return
    // that same Patcher whatever URL they pass.
    Patcher& patcher(const std::string& list_url = "http://127.0.0.1:9/unused.csv") {
        if (!patcher_) {
            patcher_ = std::make_unique<Patcher>(game(), *settings_, list_url, config_dir());
        }
        return *patcher_;
    }
    Settings& settings() { return *settings_; }

private:
    std::unique_ptr<Settings> settings_;
    std::unique_ptr<Patcher> patcher_;
};

inline std::vector<std::string> paths_of(const std::vector<FileEntry>& entries) {
    std::vector<std::string> paths;
    for (const auto& entry : entries) {
        paths.push_back(entry.path);
    }
    return paths;
}

// directory_iterator yields entries in no set order, so the names are sorted before they are
// compared with a fixed vector; subfolders are listed by name, not entered.
inline std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) {
        names.push_back(item.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace dorazo::test
