// Starting programs on POSIX systems (Linux, macOS).
#include "app/process.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

namespace dorazo {

namespace {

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

}  // namespace

bool is_executable_file(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Starts the program with the game directory as working directory, detached:
// an intermediate process forks the game and exits at once, so the game is
// adopted by the system and never becomes a zombie of the patcher, and the
// patcher waits only for that intermediate process. The game runs in its own
// session (a terminal's hang-up does not reach it) with the patcher's
// environment. An exec failure comes back through a close-on-exec pipe: end
// of file means the exec happened. Returns the system's error text on failure.
std::optional<std::string> start_detached_in(const std::string& program, const std::vector<std::string>& arguments,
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

std::string run_and_wait(const std::string& program, const std::string& argument) {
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
}

std::string open_with_desktop(const std::string& path) {
#ifdef __APPLE__
    return start_detached("open", path);
#else
    // Not waited for: some desktops' xdg-open keeps the editor in the
    // foreground until it closes, which would freeze the window meanwhile.
    return start_detached("xdg-open", path);
#endif
}

}  // namespace dorazo
