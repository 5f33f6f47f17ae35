/*
 * Starts real server programs as child processes with posix_spawn, waits until their loopback port
 * accepts connections, and stops them by killing their whole process group. ServerProcess picks a
 * free port and calls the start callback for a command line. If the server exits before accepting,
 * it tries another port, up to five in all; restart reuses the port and the callback. A pid_ of 0
 * means no running server, and stop, restart, the destructor and the move constructor all rely on
 * that. The free functions find executables, run a command to its end and fill placeholders in
 * configuration templates.
 */
#include "tests/servers/server_process.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/platform.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace dorazo::test {

namespace {

using namespace std::chrono_literals;

// Starts `arguments` (the first is the program) and returns its process id.
// In a group of its own, the server's children (varnish's worker) end with it.
// With `output`, its standard output and error go there.
pid_t spawn(const std::vector<std::string>& arguments, bool own_group, const fs::path& output = {}) {
    // These pointers point into `arguments`, which must outlive posix_spawn; the trailing nullptr
    // ends the list as exec requires.
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (own_group) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 makes the child's group id equal to its own pid, so kill(-pid) reaches it and
        // everything it forks.
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string output_path = from_fs_path(output);
    if (!output.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_path.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0644);
        // Duplicated after the open, so standard error writes to the same appending file as
        // standard output.
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    pid_t pid = 0;
    // posix_spawn does no PATH lookup, so argv[0] must be a path such as find_program returns.
    const int error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // posix_spawn returns an error number instead of setting errno.
    if (error != 0) {
        throw std::runtime_error(fmt::format("cannot start {}: error {}", arguments.front(), error));
    }
    return pid;
}

// A loopback port nobody listens on at this moment.
int free_port() {
    // Binding to port 0 lets the kernel choose one. The socket is closed before returning, so
    // another process may take the port; the constructor's retries cover that.
    const int socket_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(socket_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close(socket_fd);
        throw std::runtime_error("cannot find a free port");
    }
    close(socket_fd);
    return ntohs(address.sin_port);
}

// A successful connect means something listens on the port; the connection is closed at once.
bool accepts_connections(int port) {
    const int socket_fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool connected = connect(socket_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(socket_fd);
    return connected;
}

void kill_group(pid_t pid) {
    kill(-pid, SIGKILL);
    // Reaps the group leader so no zombie stays behind, retrying only when a signal interrupts the
    // wait.
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

std::optional<std::string> find_program(const std::string& name) {
    std::vector<std::string> candidates;
    if (const char* path = std::getenv("PATH")) {
        std::string entries = path;
        std::size_t start = 0;
        // Empty entries (leading, trailing or "::") are skipped by the end > start test. For
        // "/bin:/usr/bin" this yields "/bin/name", then "/usr/bin/name", and stops once start is
        // 14.
        while (start <= entries.size()) {
            const std::size_t end = std::min(entries.find(':', start), entries.size());
            if (end > start) {
                candidates.push_back(entries.substr(start, end - start) + "/" + name);
            }
            start = end + 1;
        }
    }
    // Searched last, as it is often missing from a user's PATH.
    candidates.push_back("/usr/sbin/" + name);
    for (const std::string& candidate : candidates) {
        if (access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

int run(const std::vector<std::string>& arguments) {
    const pid_t pid = spawn(arguments, false);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string fill(std::string text, const std::map<std::string, std::string>& values) {
    for (const auto& [placeholder, value] : values) {
        for (std::size_t at = text.find(placeholder); at != std::string::npos;
             at = text.find(placeholder, at + value.size())) {
            text.replace(at, placeholder.size(), value);
        }
    }
    return text;
}

std::string server_configuration(const std::string& name, const std::map<std::string, std::string>& values) {
    return fill(read_file(fs::path(DORAZO_SERVER_CONFIGURATIONS) / name), values);
}

ServerProcess::ServerProcess(std::string name, fs::path folder, Start start, fs::path log)
    : name_(std::move(name)), output_(folder / "output.log"), start_(std::move(start)), log_(std::move(log)) {
    // Stops at the first launch that returns a nonzero pid.
    for (int attempt = 0; attempt < 5 && pid_ == 0; ++attempt) {
        port_ = free_port();
        pid_ = launch(port_);
    }
    if (pid_ == 0) {
        throw std::runtime_error(fmt::format("{} did not start: {}", name_, read_log()));
    }
}

ServerProcess::ServerProcess(ServerProcess&& other) noexcept
    : name_(std::move(other.name_)),
      output_(std::move(other.output_)),
      start_(std::move(other.start_)),
      log_(std::move(other.log_)),
      port_(other.port_),
      pid_(std::exchange(other.pid_, 0)) {}

// A moved-from object has pid_ 0, so its destructor kills nothing.
ServerProcess::~ServerProcess() { stop(); }

void ServerProcess::stop() {
    if (pid_ != 0) {
        // pid_ is cleared before the kill, so a second stop does nothing.
        kill_group(std::exchange(pid_, 0));
    }
}

void ServerProcess::restart() {
    stop();
    // The start callback runs again, so the configuration is rewritten for the same port.
    pid_ = launch(port_);
    if (pid_ == 0) {
        throw std::runtime_error(fmt::format("{} did not start again: {}", name_, read_log()));
    }
}

std::string ServerProcess::url() const { return fmt::format("http://127.0.0.1:{}/", port_); }

pid_t ServerProcess::launch(int port) {
    const pid_t pid = spawn(start_(port), true, output_);
    // squid and varnish (which compiles its configuration) take seconds on a busy machine.
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (accepts_connections(port)) {
            return pid;
        }
        int status = 0;
        // With WNOHANG this returns pid only once the child has ended, and it reaps the child
        // then.
        if (waitpid(pid, &status, WNOHANG) == pid) {
            kill(-pid, SIGKILL);  // what it started, if anything
            return 0;             // it ended: the port was taken, or the configuration is wrong
        }
        std::this_thread::sleep_for(20ms);
    }
    // No connection within the deadline: kill the group and reap the leader.
    kill_group(pid);
    return 0;
}

std::string ServerProcess::read_log() const {
    std::string text;
    for (const fs::path& path : {output_, log_}) {
        // When the error log is output.log itself, it is not quoted twice.
        if (path == log_ && log_ == output_) {
            break;
        }
        try {
            text += read_file(path);
        } catch (const std::exception&) {
            text += fmt::format("(nothing in {})\n", from_fs_path(path));
        }
    }
    return text;
}

}  // namespace dorazo::test
