// The window's desktop helpers: opening the log file, leaving at once, and
// running an opener program to its end.
#include "client/desktop.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/constants.h"
#include "app/log.h"
#include "app/platform.h"
#include "app/settings.h"

#ifdef _WIN32
// windows.h first: shellapi.h builds on its declarations.
#include <windows.h>
#include <shellapi.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

extern char** environ;
#endif

namespace dorazo {

namespace {

#ifdef _WIN32
// ShellExecuteW answers a number of 32 or below when it fails.
std::string shell_open(const std::string& path) {
    const std::wstring wide = to_fs_path(path).wstring();
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result > 32) {
        return {};
    }
    return fmt::format("ShellExecute could not open {} (code {})", path, static_cast<long long>(result));
}

// One argument as CommandLineToArgvW reads it back: quoted, inner quotes
// escaped, backslashes before a quote doubled.
std::wstring quoted_argument(const std::wstring& argument) {
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        if (c == L'"') {
            out.append(backslashes * 2 + 1, L'\\');
        } else {
            out.append(backslashes, L'\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}
#endif

}  // namespace

#ifndef _WIN32
std::string start_detached(const std::string& program, const std::string& argument) {
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()), nullptr};
    pid_t pid = 0;
    const int spawn_error = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (spawn_error != 0) {
        return fmt::format("{}: {}", program, std::strerror(spawn_error));
    }
    // Reaped on a thread of its own, so the opener leaves no zombie behind;
    // the process may end before it does.
    std::thread([pid] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}
#endif

std::string run_and_wait(const std::string& program, const std::string& argument) {
#ifdef _WIN32
    std::wstring command_line = quoted_argument(to_fs_path(program).wstring()) + L" " +
                                quoted_argument(to_fs_path(argument).wstring());
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return fmt::format("{}: {}", program, std::system_category().message(static_cast<int>(GetLastError())));
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return {};
#else
    // The argument goes to the program as one argv entry: no shell sees it.
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(argument.c_str()), nullptr};
    pid_t pid = 0;
    // The patcher ignores SIGPIPE, and an ignored signal stays ignored across
    // exec: the opener gets the default action back.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t default_signals;
    sigemptyset(&default_signals);
    sigaddset(&default_signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &default_signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    const int spawn_error = posix_spawnp(&pid, program.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (spawn_error != 0) {
        return fmt::format("{}: {}", program, std::strerror(spawn_error));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return fmt::format("waiting for {}: {}", program, std::strerror(errno));
        }
    }
    return {};  // the opener's exit status is not looked at
#endif
}

void view_log() {
    const std::string path = join_path(host_platform(), get_config_dir(), LOG_FILE_NAME);
    std::error_code error;
    if (!std::filesystem::exists(to_fs_path(path), error)) {
        logger().error("Log file does not exist: {}", path);
        return;
    }
#ifdef _WIN32
    const std::string failure = shell_open(path);
#elif defined(__APPLE__)
    const std::string failure = start_detached("open", path);
#else
    // Not waited for: some desktops' xdg-open keeps the editor in the
    // foreground until it closes, which would freeze the window meanwhile.
    const std::string failure = start_detached("xdg-open", path);
#endif
    if (!failure.empty()) {
        logger().error("Failed to open log file: {}", failure);
        return;
    }
    logger().info("Opened log file: {}", path);
}

void exit_action(Patcher& /*patcher*/) {
    logger().info("Exiting the patcher application.");
    logger().flush();
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace dorazo
