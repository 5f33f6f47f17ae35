// What the platform layer asks of Windows.
#include "app/platform.h"

#include <cstdlib>

namespace dorazo {

Platform host_platform() { return Platform::Windows; }

std::string_view host_os_name() { return "Windows"; }

std::optional<std::string> environment_variable(const char* name) {
    // The narrow environment is in the ANSI code page; the wide one gives a
    // user folder with letters beyond ASCII as UTF-8, like every other path.
    const std::wstring wide_name = to_fs_path(name).native();
    if (const wchar_t* value = _wgetenv(wide_name.c_str()); value != nullptr) {
        return from_fs_path(std::filesystem::path(value));
    }
    return std::nullopt;
}

std::string home_directory() {
    if (auto profile = environment_variable("USERPROFILE")) {
        return *profile;
    }
    if (auto home = environment_variable("HOME")) {
        return *home;
    }
    return from_fs_path(std::filesystem::current_path());
}

void ignore_broken_pipe_signal() {
    // Windows has no SIGPIPE: a write into a closed pipe fails by itself.
}

}  // namespace dorazo
