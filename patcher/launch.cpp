// The game launch: eqgame.exe patchme in the game directory, through Wine on
// Linux and macOS. The patcher never waits for the game, watches it or keeps
// a handle to it.
#include "patcher/launch.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "app/constants.h"
#include "app/files.h"
#include "app/log.h"
#include "app/process.h"
#include "patcher/patcher.h"

namespace dorazo {

bool holds_eqgame(const std::filesystem::path& directory) {
    // An empty path names no folder (it would stand for the current one).
    std::error_code error;
    return !directory.empty() && std::filesystem::is_regular_file(directory / EXE_FILE, error);
}

std::vector<std::string> launch_arguments(Platform platform, std::string_view client_path) {
    std::vector<std::string> arguments;
    if (platform == Platform::Posix) {
        arguments.emplace_back(WINE_LAUNCHER);
    }
    arguments.emplace_back(client_path);
    arguments.emplace_back(PATCHME_ARG);
    return arguments;
}

namespace {

// The path made absolute against the current directory; unchanged when it
// already is absolute or the current directory cannot be found.
std::string absolute_path(const std::string& path) {
    if (path.empty() || is_absolute_path(host_platform(), path)) {
        return path;
    }
    std::error_code error;
    const std::filesystem::path absolute = std::filesystem::absolute(to_fs_path(path), error);
    return error ? path : from_fs_path(absolute);
}

}  // namespace

std::optional<std::string> find_program_on_path(Platform platform, std::string_view program,
                                                std::string_view search_path) {
    const char list_separator = platform == Platform::Windows ? ';' : ':';
    std::size_t start = 0;
    while (start <= search_path.size()) {
        std::size_t end = search_path.find(list_separator, start);
        if (end == std::string_view::npos) {
            end = search_path.size();
        }
        const std::string_view entry = search_path.substr(start, end - start);
        if (!entry.empty()) {
            std::string candidate = join_path(platform, entry, program);
            if (is_executable_file(candidate)) {
                return candidate;
            }
        }
        start = end + 1;
    }
    return std::nullopt;
}

bool Patcher::run_eqgame_with_patchme() {
    try {
        const Platform platform = host_platform();
        // The client starts in the game directory, which is absolute: relative
        // to the new working directory a relative one would not name the client.
        const std::filesystem::path game = game_dir();
        const std::filesystem::path client = game / EXE_FILE;
        const std::string client_path = from_fs_path(client);

        std::string program = client_path;
        if (platform == Platform::Posix) {
            // Looked up afresh at each launch, before the client is looked at.
            // Launchers (Lutris and others) name the Wine of the game in WINE.
            const std::optional<std::string> chosen = environment_variable("WINE");
            const std::string wanted = chosen && !chosen->empty() ? *chosen : std::string(WINE_LAUNCHER);
            std::optional<std::string> wine;
            if (wanted.find('/') != std::string::npos) {
                if (is_executable_file(wanted)) {
                    wine = wanted;
                }
            } else {
                wine = find_program_on_path(platform, wanted, environment_variable("PATH").value_or(""));
            }
            if (!wine) {
                if (chosen && !chosen->empty()) {
                    logger().error("Wine is not installed: the WINE variable names {}, which is not a program.", wanted);
                } else {
                    logger().error("Wine is not installed.");
                }
                return false;
            }
            program = absolute_path(*wine);  // a relative PATH entry or WINE, too, is meant from here
        }

        if (!exists_quietly(client)) {
            logger().error("{} not found.", EXE_FILE);
            return false;
        }

        if (const std::optional<std::string> error =
                start_detached_in(program, launch_arguments(platform, client_path), from_fs_path(game))) {
            logger().error("Failed to launch {}: {}", EXE_FILE, *error);
            return false;
        }
        logger().info("Launched {} with {}.", EXE_FILE, PATCHME_ARG);
        return true;
    } catch (const std::exception& error) {
        logger().error("Failed to launch {}: {}", EXE_FILE, error.what());
        return false;
    }
}

}  // namespace dorazo
