// What the platform layer asks of a POSIX system (Linux, macOS).
#include "app/platform.h"

#include <csignal>
#include <cstdlib>

#include <sys/utsname.h>

namespace dorazo {

Platform host_platform() { return Platform::Posix; }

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

std::string home_directory() {
    if (auto home = environment_variable("HOME")) {
        return *home;
    }
    return from_fs_path(std::filesystem::current_path());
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
