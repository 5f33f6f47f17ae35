// What the platform layer asks of a POSIX system (Linux, macOS).
#include "app/platform.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <pwd.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace dorazo {

Platform host_platform() { return Platform::Posix; }

std::vector<std::string> program_arguments(int argc, char** argv) {
    // The bytes as the system passed them: POSIX names are bytes, and the
    // program takes them as UTF-8.
    return std::vector<std::string>(argv, argv + argc);
}

std::string_view host_os_name() {
    static const std::string name = [] {
        struct utsname info {};
        if (uname(&info) == 0) {
            return std::string(info.sysname);
        }
        return std::string("Linux");
    }();
    return name;
}

std::optional<std::string> environment_variable(const char* name) {
    if (const char* value = std::getenv(name); value != nullptr) {
        return std::string(value);
    }
    return std::nullopt;
}

namespace {

// The home directory of this process's account in the password database.
std::optional<std::string> account_home_directory() {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    passwd entry{};
    passwd* found = nullptr;
    while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr || found->pw_dir == nullptr) {
        return std::nullopt;
    }
    return std::string(found->pw_dir);
}

}  // namespace

std::string home_directory() {
    // Never the current folder: the configuration directory would then be
    // made wherever the program was started, the game folder included.
    if (auto home = home_directory_from(environment_variable("HOME"), account_home_directory())) {
        return *home;
    }
    throw std::runtime_error(fmt::format(
        "no home folder: HOME is not set and the account (user {}) has none in the password database", getuid()));
}

void ignore_broken_pipe_signal() {
    // Writing to a pipe whose reader went away (standard output into
    // "| head") then fails with EPIPE, which the log's console output
    // ignores, instead of ending the process before its records reach
    // patcher.log. An ignored signal stays ignored across exec, so the
    // programs the patcher starts restore the default themselves.
    std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace dorazo
