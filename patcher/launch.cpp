// The game launch: eqgame.exe patchme in the game directory, through Wine on
// Linux and macOS. The patcher never waits for the game, watches it or keeps
// a handle to it.
#include "patcher/launch.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "app/constants.h"
#include "app/log.h"
#include "patcher/patcher.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace dorazo {

std::vector<std::string> launch_arguments(Platform platform, std::string_view client_path) {
    std::vector<std::string> arguments;
    if (platform == Platform::Posix) {
        arguments.emplace_back(WINE_LAUNCHER);
    }
    arguments.emplace_back(client_path);
    arguments.emplace_back(PATCHME_ARG);
    return arguments;
}

std::string windows_command_line(const std::vector<std::string>& arguments) {
    std::string line;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        if (i == 0) {
            // The runtime reads the program name up to the closing quote, with
            // no escapes at all.
            line += '"';
            line += argument;
            line += '"';
            continue;
        }
        line += ' ';
        const bool quoted = argument.empty() || argument.find_first_of(" \t") != std::string::npos;
        if (quoted) {
            line += '"';
        }
        std::size_t backslashes = 0;
        for (const char c : argument) {
            if (c == '\\') {
                ++backslashes;
                continue;
            }
            if (c == '"') {
                // Backslashes before a quote are doubled, and the quote escaped.
                line.append(backslashes * 2 + 1, '\\');
            } else {
                line.append(backslashes, '\\');
            }
            backslashes = 0;
            line += c;
        }
        // Trailing backslashes are doubled only where a closing quote follows.
        line.append(quoted ? backslashes * 2 : backslashes, '\\');
        if (quoted) {
            line += '"';
        }
    }
    return line;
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

bool is_executable_file(const std::string& path) {
#ifdef _WIN32
    std::error_code error;
    return std::filesystem::is_regular_file(to_fs_path(path), error);
#else
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
#endif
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

namespace {

#ifdef _WIN32

// Starts the program with the game directory as working directory and lets
// go of both handles at once. Returns the system's error text on failure.
std::optional<std::string> start_detached(const std::string& program, const std::vector<std::string>& arguments,
                                          const std::string& directory) {
    const std::wstring application = to_fs_path(program).native();
    // The command line travels as UTF-16 like every path; CreateProcessW may
    // write into it, so it must be a modifiable buffer.
    std::wstring command_line = to_fs_path(windows_command_line(arguments)).native();
    const std::wstring working_directory = to_fs_path(directory).native();
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        working_directory.c_str(), &startup, &process)) {
        return std::system_category().message(static_cast<int>(GetLastError()));
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return std::nullopt;
}

#else

// What the game's process reports back when it could not get to exec.
struct StartFailure {
    int step;  // 0: fork, 1: working directory, 2: exec
    int error;
};

void report_failure(int fd, int step, int error) {
    const StartFailure failure{step, error};
    // A pipe takes a write this small in one piece.
    [[maybe_unused]] const ssize_t written = ::write(fd, &failure, sizeof failure);
}

// Closes every descriptor above standard error but `keep` (the exec-error
// pipe, close-on-exec itself): the game must not hold patcher.log, sockets of
// background checks or anything else the patcher has open, whatever flags
// they were opened with. Async-signal-safe; `limit` is found before the fork.
void close_inherited_descriptors(int keep, int limit) {
#ifdef __linux__
    // close_range where the kernel has it; the loop below otherwise.
    const bool closed = (keep <= 3 || ::close_range(3U, static_cast<unsigned>(keep - 1), 0) == 0) &&
                        ::close_range(static_cast<unsigned>(keep + 1), ~0U, 0) == 0;
    if (closed) {
        return;
    }
#endif
    for (int fd = 3; fd < limit; ++fd) {
        if (fd != keep) {
            ::close(fd);
        }
    }
}

// One above the highest descriptor number the process may hold.
int descriptor_limit() {
    const long limit = ::sysconf(_SC_OPEN_MAX);
    return limit > 0 && limit < 1L << 20 ? static_cast<int>(limit) : 1 << 16;
}

bool make_report_pipe(int fds[2]) {
#ifdef __APPLE__
    if (::pipe(fds) != 0) {
        return false;
    }
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
    return true;
#else
    return ::pipe2(fds, O_CLOEXEC) == 0;
#endif
}

// Starts the program with the game directory as working directory, detached:
// an intermediate process forks the game and exits at once, so the game is
// adopted by the system and never becomes a zombie of the patcher, and the
// patcher waits only for that intermediate process. The game runs in its own
// session (a terminal's hang-up does not reach it) with the patcher's
// environment. An exec failure comes back through a close-on-exec pipe: end
// of file means the exec happened. Returns the system's error text on failure.
std::optional<std::string> start_detached(const std::string& program, const std::vector<std::string>& arguments,
                                          const std::string& directory) {
    // Everything the children need is prepared here: after fork only
    // async-signal-safe calls are allowed (the patcher has other threads).
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    const int limit = descriptor_limit();
    int report[2];
    if (!make_report_pipe(report)) {
        return std::generic_category().message(errno);
    }
    const pid_t middle = ::fork();
    if (middle < 0) {
        const int error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return std::generic_category().message(error);
    }
    if (middle == 0) {
        ::close(report[0]);
        const pid_t game = ::fork();
        if (game < 0) {
            report_failure(report[1], 0, errno);
            ::_exit(1);
        }
        if (game == 0) {
            ::setsid();
            close_inherited_descriptors(report[1], limit);
            // The patcher ignores SIGPIPE; the game starts with the default.
            struct sigaction default_action {};
            default_action.sa_handler = SIG_DFL;
            ::sigemptyset(&default_action.sa_mask);
            ::sigaction(SIGPIPE, &default_action, nullptr);
            sigset_t none;
            ::sigemptyset(&none);
            ::sigprocmask(SIG_SETMASK, &none, nullptr);
            if (::chdir(directory.c_str()) != 0) {
                report_failure(report[1], 1, errno);
                ::_exit(127);
            }
            ::execve(program.c_str(), argv.data(), environ);
            report_failure(report[1], 2, errno);
            ::_exit(127);
        }
        ::_exit(0);
    }

    ::close(report[1]);
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    StartFailure failure{};
    ssize_t got = 0;
    do {
        got = ::read(report[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        const std::string text = std::generic_category().message(failure.error);
        return failure.step == 1 ? "cannot enter " + directory + ": " + text : text;
    }
    if (got != 0) {
        return std::string("the start of the process could not be confirmed");
    }
    return std::nullopt;
}

#endif

}  // namespace

bool Patcher::run_eqgame_with_patchme() {
    try {
        const Platform platform = host_platform();
        // The client starts in the game directory, so a directory typed as a
        // relative path is made absolute first: relative to the new working
        // directory neither it nor the client path would name the client.
        const std::string directory = absolute_path(game_dir());
        const std::string client_path = join_path(platform, directory, EXE_FILE);

        std::string program = client_path;
        if (platform == Platform::Posix) {
            // Looked up afresh at each launch, before the client is looked at.
            const std::optional<std::string> wine =
                find_program_on_path(platform, WINE_LAUNCHER, environment_variable("PATH").value_or(""));
            if (!wine) {
                logger().error("Wine is not installed.");
                return false;
            }
            program = absolute_path(*wine);  // a relative PATH entry, too, is meant from here
        }

        std::error_code ignored;
        if (!std::filesystem::exists(to_fs_path(client_path), ignored)) {
            logger().error("{} not found.", EXE_FILE);
            return false;
        }

        if (const std::optional<std::string> error =
                start_detached(program, launch_arguments(platform, client_path), directory)) {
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
