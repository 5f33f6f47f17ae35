// Starting programs on Windows.
#include "app/process.h"

#include <filesystem>
#include <system_error>

// windows.h first: shellapi.h builds on its declarations.
#include <windows.h>
#include <shellapi.h>

#include <fmt/format.h>

#include "app/platform.h"

namespace dorazo {

namespace {

// Creates the process from a command line and hands back its handles, or the
// system's error text.
std::optional<std::string> create_process(const std::wstring* application, std::wstring command_line,
                                          const std::wstring* directory, PROCESS_INFORMATION& process) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // CreateProcessW may write into the command line, so it is a modifiable buffer.
    if (!CreateProcessW(application != nullptr ? application->c_str() : nullptr, command_line.data(), nullptr,
                        nullptr, FALSE, 0, nullptr, directory != nullptr ? directory->c_str() : nullptr, &startup,
                        &process)) {
        return std::system_category().message(static_cast<int>(GetLastError()));
    }
    return std::nullopt;
}

}  // namespace

bool is_executable_file(const std::string& path) {
    std::error_code error;
    return std::filesystem::is_regular_file(to_fs_path(path), error);
}

// Starts the program with the game directory as working directory and lets
// go of both handles at once. Returns the system's error text on failure.
std::optional<std::string> start_detached_in(const std::string& program, const std::vector<std::string>& arguments,
                                             const std::string& directory) {
    const std::wstring application = to_fs_path(program).native();
    // The command line travels as UTF-16 like every path.
    const std::wstring working_directory = to_fs_path(directory).native();
    PROCESS_INFORMATION process{};
    if (auto error = create_process(&application, to_fs_path(windows_command_line(arguments)).native(),
                                    &working_directory, process)) {
        return error;
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return std::nullopt;
}

std::string start_detached(const std::string& program, const std::string& argument) {
    PROCESS_INFORMATION process{};
    if (auto error = create_process(nullptr, to_fs_path(windows_command_line({program, argument})).native(), nullptr,
                                    process)) {
        return fmt::format("{}: {}", program, *error);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return {};
}

std::string run_and_wait(const std::string& program, const std::string& argument) {
    PROCESS_INFORMATION process{};
    if (auto error = create_process(nullptr, to_fs_path(windows_command_line({program, argument})).native(), nullptr,
                                    process)) {
        return fmt::format("{}: {}", program, *error);
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return {};
}

std::string open_with_desktop(const std::string& path) {
    // ShellExecuteW answers a number of 32 or below when it fails.
    const std::wstring wide = to_fs_path(path).wstring();
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result > 32) {
        return {};
    }
    return fmt::format("ShellExecute could not open {} (code {})", path, static_cast<long long>(result));
}

}  // namespace dorazo
