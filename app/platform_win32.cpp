// What the platform layer asks of Windows.
#include "app/platform.h"

#include <cstdlib>
#include <exception>
#include <vector>

#include <windows.h>
// After windows.h, whose types it uses.
#include <shellapi.h>

namespace dorazo {

Platform host_platform() { return Platform::Windows; }

std::string_view host_os_name() { return "Windows"; }

std::vector<std::string> program_arguments(int argc, char** argv) {
    // argv holds the command line in the ANSI code page, not UTF-8: a folder
    // named "Jörð Quest" arrives as bytes the paths cannot take, and letters
    // outside that code page as question marks. The wide command line holds
    // every name; CommandLineToArgvW splits it as the runtime splits argv.
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide == nullptr) {
        return std::vector<std::string>(argv, argv + argc);
    }
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        try {
            arguments.push_back(from_fs_path(std::filesystem::path(wide[i])));
        } catch (const std::exception&) {
            // Not UTF-16 (a lone surrogate): no file can have that name anyway.
            arguments.push_back(i < argc ? argv[i] : "");
        }
    }
    LocalFree(wide);
    return arguments;
}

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
