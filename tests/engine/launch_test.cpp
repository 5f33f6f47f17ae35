// The game launch: the command and the Windows command line for both
// flavours, the search-path walk, and real starts of a stand-in "wine" that
// records how it was started.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/platform.h"
#include "app/settings.h"
#include "patcher/launch.h"
#include "patcher/patcher.h"
#include "tests/support/test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>
#endif

namespace dorazo {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;

TEST(LaunchCommand, goes_through_wine_only_on_posix) {
    EXPECT_EQ(launch_arguments(Platform::Posix, "/games/eq/eqgame.exe"),
              (std::vector<std::string>{"wine", "/games/eq/eqgame.exe", "patchme"}));
    EXPECT_EQ(launch_arguments(Platform::Windows, "C:\\Games\\EQ\\eqgame.exe"),
              (std::vector<std::string>{"C:\\Games\\EQ\\eqgame.exe", "patchme"}));
}

TEST(LaunchCommand, quotes_the_windows_command_line_as_the_runtime_splits_it) {
    struct Case {
        std::vector<std::string> arguments;
        std::string expected;
    };
    const Case cases[] = {
        {{"C:\\Games\\EQ\\eqgame.exe", "patchme"}, R"("C:\Games\EQ\eqgame.exe" patchme)"},
        {{"C:\\Program Files (x86)\\EQ\\eqgame.exe", "patchme"}, R"("C:\Program Files (x86)\EQ\eqgame.exe" patchme)"},
        {{"C:\\eq.exe", "two words", ""}, R"("C:\eq.exe" "two words" "")"},
        {{"C:\\eq.exe", "say \"hi\""}, R"("C:\eq.exe" "say \"hi\"")"},
        {{"C:\\eq.exe", "a\\\"b"}, R"("C:\eq.exe" a\\\"b)"},
        {{"C:\\eq.exe", "C:\\with blank\\"}, R"("C:\eq.exe" "C:\with blank\\")"},
        {{"C:\\eq.exe", "C:\\plain\\"}, R"("C:\eq.exe" C:\plain\)"},
    };
    for (const auto& [arguments, expected] : cases) {
        EXPECT_EQ(windows_command_line(arguments), expected);
    }
}

#ifndef _WIN32

class SearchPathTest : public test::SandboxedTest {};

TEST_F(SearchPathTest, finds_the_first_executable_regular_file) {
    const fs::path empty = sandbox() / "empty";
    const fs::path not_executable = sandbox() / "plain";
    const fs::path folder = sandbox() / "folder";
    const fs::path good = sandbox() / "good";
    const fs::path later = sandbox() / "later";
    fs::create_directories(empty);
    fs::create_directories(folder / "wine");
    test::write_file(not_executable / "wine", "#!/bin/sh\n");
    test::write_file(good / "wine", "#!/bin/sh\n");
    test::write_file(later / "wine", "#!/bin/sh\n");
    fs::permissions(good / "wine", fs::perms::owner_all);
    fs::permissions(later / "wine", fs::perms::owner_all);
    fs::permissions(not_executable / "wine", fs::perms::owner_read | fs::perms::owner_write);

    const std::string skipped = from_fs_path(empty) + ":" + from_fs_path(not_executable) + ":" + from_fs_path(folder);
    struct Case {
        std::string search_path;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {skipped + ":" + from_fs_path(good) + ":" + from_fs_path(later), from_fs_path(good / "wine")},
        {"::" + from_fs_path(later), from_fs_path(later / "wine")},
        {skipped, std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [search_path, expected] : cases) {
        EXPECT_EQ(find_program_on_path(Platform::Posix, "wine", search_path), expected) << search_path;
    }
}

TEST_F(SearchPathTest, skips_empty_entries_rather_than_looking_in_the_working_directory) {
    test::write_file(sandbox() / "wine", "#!/bin/sh\n");
    fs::permissions(sandbox() / "wine", fs::perms::owner_all);
    const fs::path saved = fs::current_path();
    fs::current_path(sandbox());
    const std::optional<std::string> found = find_program_on_path(Platform::Posix, "wine", ":");
    fs::current_path(saved);
    EXPECT_EQ(found, std::nullopt);
}

// A game folder (with a blank in its name) and a stand-in "wine" that writes
// its working directory, its arguments and one inherited variable to a record
// file, then stays alive for a while like a real game.
class LaunchTest : public test::SandboxedTest {
protected:
    void SetUp() override {
        SandboxedTest::SetUp();
        if (const char* path = std::getenv("PATH")) {
            saved_path_ = path;
        }
        fs::create_directories(game());
        fs::create_directories(bin());
        fs::create_directories(sandbox() / "no-wine");
        setenv("DORAZO_LAUNCH_MARK", "inherited", 1);
        patcher_ = std::make_unique<Patcher>(from_fs_path(game()), settings_, "http://127.0.0.1/", config_dir());
    }
    void TearDown() override {
        if (saved_path_) {
            setenv("PATH", saved_path_->c_str(), 1);
        } else {
            unsetenv("PATH");
        }
        unsetenv("DORAZO_LAUNCH_MARK");
        SandboxedTest::TearDown();
    }

    [[nodiscard]] fs::path game() const { return sandbox() / "game folder"; }
    [[nodiscard]] fs::path bin() const { return sandbox() / "bin"; }
    [[nodiscard]] fs::path record() const { return sandbox() / "record.txt"; }

    void install_wine(const std::string& script) {
        test::write_file(bin() / "wine", script);
        fs::permissions(bin() / "wine", fs::perms::owner_all);
    }
    void install_recording_wine(int seconds_alive) {
        const std::string record_path = from_fs_path(record());
        install_wine("#!/bin/sh\n"
                     "exec >/dev/null 2>&1 </dev/null\n"
                     "PATH=/usr/bin:/bin\n"  // the test's search path holds only this stand-in
                     "{ pwd -P; printf '%s\\n' \"$@\" \"${DORAZO_LAUNCH_MARK-unset}\"; } > '" +
                     record_path + ".tmp' && mv '" + record_path + ".tmp' '" + record_path + "'\n" +
                     "sleep " + std::to_string(seconds_alive) + "\n");
    }
    static void use_search_path(const fs::path& folder) { setenv("PATH", from_fs_path(folder).c_str(), 1); }

    // The stand-in's record, once it has written it (it runs on its own).
    [[nodiscard]] std::optional<std::vector<std::string>> wait_for_record() const {
        for (int i = 0; i < 200 && !fs::exists(record()); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (!fs::exists(record())) {
            return std::nullopt;
        }
        std::vector<std::string> lines;
        std::istringstream in(test::read_file(record()));
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        return lines;
    }

    Settings settings_{SettingsMap::object()};
    std::unique_ptr<Patcher> patcher_;

private:
    std::optional<std::string> saved_path_;
};

TEST_F(LaunchTest, starts_the_client_through_wine_in_the_game_folder_without_waiting) {
    install_recording_wine(5);
    use_search_path(bin());
    test::write_file(game() / "eqgame.exe", "client");

    LogCapture log;
    const auto started = std::chrono::steady_clock::now();
    const bool launched = patcher_->run_eqgame_with_patchme();
    const auto took = std::chrono::steady_clock::now() - started;

    EXPECT_TRUE(launched);
    // The stand-in lives five seconds; the call returns as soon as it has started.
    EXPECT_LT(took, std::chrono::seconds(2));
    EXPECT_TRUE(log.contains("INFO - Launched eqgame.exe with patchme."));
    // The game is not a child of the patcher: nothing is left to reap.
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);

    const auto lines = wait_for_record();
    ASSERT_TRUE(lines.has_value());
    const std::vector<std::string> expected = {from_fs_path(fs::canonical(game())), from_fs_path(game() / "eqgame.exe"),
                                               "patchme", "inherited"};
    EXPECT_EQ(*lines, expected);
}

#ifdef __linux__
TEST_F(LaunchTest, the_client_inherits_no_open_file_or_socket_of_the_patcher) {
    // Opened without close-on-exec, as a library might: only the launch can keep them from the game.
    const fs::path open_file = sandbox() / "patcher-owned.log";
    test::write_file(open_file, "");
    const int file_fd = ::open(open_file.c_str(), O_WRONLY | O_APPEND);
    const int socket_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int pipe_fds[2] = {-1, -1};
    ASSERT_EQ(::pipe(pipe_fds), 0);
    ASSERT_GE(file_fd, 0);
    ASSERT_GE(socket_fd, 0);

    // The stand-in writes where each of its descriptors leads, as the game would hold them.
    const std::string record_path = from_fs_path(record());
    // The shell's own output goes to the record first: a redirection of one
    // command would have the shell park its standard output on a spare descriptor.
    install_wine("#!/bin/sh\n"
                 "exec >'" + record_path + ".tmp' 2>&1 </dev/null\n"
                 "PATH=/usr/bin:/bin\n"
                 "ls -l /proc/$$/fd && mv '" + record_path + ".tmp' '" + record_path + "'\n");
    use_search_path(bin());
    test::write_file(game() / "eqgame.exe", "client");

    const bool launched = patcher_->run_eqgame_with_patchme();
    ::close(file_fd);
    ::close(socket_fd);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    ASSERT_TRUE(launched);
    const auto lines = wait_for_record();
    ASSERT_TRUE(lines.has_value());
    for (const std::string& line : *lines) {
        // "lrwx------ 1 user group 64 <date> 3 -> /path": standard input, output and error may be anything.
        const std::size_t arrow = line.find(" -> ");
        if (arrow == std::string::npos) {
            continue;
        }
        const std::size_t number_start = line.rfind(' ', arrow - 1) + 1;
        if (std::stoi(line.substr(number_start, arrow - number_start)) <= 2) {
            continue;
        }
        EXPECT_EQ(line.find(from_fs_path(open_file)), std::string::npos) << line;
        EXPECT_EQ(line.find("socket:"), std::string::npos) << line;
        EXPECT_EQ(line.find("pipe:"), std::string::npos) << line;
    }
}
#endif

TEST_F(LaunchTest, relative_game_folder_and_search_path_mean_the_current_directory) {
    install_recording_wine(0);
    test::write_file(game() / "eqgame.exe", "client");
    const fs::path saved = fs::current_path();
    fs::current_path(sandbox());
    setenv("PATH", "bin", 1);
    patcher_->set_everquest_dir("game folder");

    const bool launched = patcher_->run_eqgame_with_patchme();
    fs::current_path(saved);

    EXPECT_TRUE(launched);
    const auto lines = wait_for_record();
    ASSERT_TRUE(lines.has_value());
    // Started in the game folder, the client path still names the client.
    const std::vector<std::string> expected = {from_fs_path(fs::canonical(game())), from_fs_path(game() / "eqgame.exe"),
                                               "patchme", "inherited"};
    EXPECT_EQ(*lines, expected);
}

TEST_F(LaunchTest, without_wine_nothing_else_is_looked_at) {
    install_recording_wine(0);  // present, but not on the search path
    use_search_path(sandbox() / "no-wine");

    for (const bool client_present : {false, true}) {
        if (client_present) {
            test::write_file(game() / "eqgame.exe", "client");
        }
        LogCapture log;
        EXPECT_FALSE(patcher_->run_eqgame_with_patchme());
        EXPECT_TRUE(log.contains("ERROR - Wine is not installed."));
        EXPECT_FALSE(log.contains("ERROR - eqgame.exe not found."));
    }
    EXPECT_FALSE(fs::exists(record()));
}

// WINE, as Lutris and other launchers set it for the game they start.
class WineVariable {
public:
    explicit WineVariable(const std::string& value) { setenv("WINE", value.c_str(), 1); }
    ~WineVariable() { unsetenv("WINE"); }
    WineVariable(const WineVariable&) = delete;
    WineVariable& operator=(const WineVariable&) = delete;
};

TEST_F(LaunchTest, the_wine_variable_names_the_launcher_before_the_search_path) {
    install_recording_wine(0);  // "wine" on the search path: must not be the one started
    fs::rename(bin() / "wine", sandbox() / "no-wine" / "lutris-wine");
    install_wine("#!/bin/sh\nexit 0\n");
    test::write_file(game() / "eqgame.exe", "client");
    const std::vector<std::string> expected = {from_fs_path(fs::canonical(game())), from_fs_path(game() / "eqgame.exe"),
                                               "patchme", "inherited"};

    // A path, and a name looked up on the search path.
    for (const std::string& wine : {from_fs_path(sandbox() / "no-wine" / "lutris-wine"), std::string("lutris-wine")}) {
        fs::remove(record());
        const WineVariable variable(wine);
        setenv("PATH", (from_fs_path(bin()) + ":" + from_fs_path(sandbox() / "no-wine")).c_str(), 1);
        LogCapture log;
        EXPECT_TRUE(patcher_->run_eqgame_with_patchme()) << wine;
        const auto lines = wait_for_record();
        ASSERT_TRUE(lines.has_value()) << wine;
        EXPECT_EQ(*lines, expected) << wine;
    }

    // A WINE that names nothing runnable is an error, never a quiet fall-back.
    const WineVariable missing(from_fs_path(sandbox() / "nowhere" / "wine"));
    use_search_path(bin());
    LogCapture log;
    EXPECT_FALSE(patcher_->run_eqgame_with_patchme());
    EXPECT_TRUE(log.contains("ERROR - Wine is not installed: the WINE variable names " +
                             from_fs_path(sandbox() / "nowhere" / "wine") + ", which is not a program."));
}

TEST_F(LaunchTest, missing_client_is_not_started) {
    install_recording_wine(0);
    use_search_path(bin());

    LogCapture log;
    EXPECT_FALSE(patcher_->run_eqgame_with_patchme());
    EXPECT_TRUE(log.contains("ERROR - eqgame.exe not found."));
    EXPECT_FALSE(log.contains("ERROR - Wine is not installed."));
}

TEST_F(LaunchTest, reports_a_start_the_system_refuses) {
    install_wine("#!/nonexistent/interpreter\n");  // executable, but exec fails
    use_search_path(bin());
    test::write_file(game() / "eqgame.exe", "client");

    LogCapture log;
    EXPECT_FALSE(patcher_->run_eqgame_with_patchme());
    EXPECT_TRUE(log.contains("ERROR - Failed to launch eqgame.exe: No such file or directory"));
    EXPECT_FALSE(log.contains("INFO - Launched eqgame.exe with patchme."));
}

#endif

}  // namespace
}  // namespace dorazo
