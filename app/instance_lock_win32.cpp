#include "app/instance_lock.h"

#include <system_error>

#include <windows.h>

#include <fmt/format.h>

namespace dorazo {

namespace {

HANDLE as_handle(std::intptr_t value) { return reinterpret_cast<HANDLE>(value); }

}  // namespace

std::optional<InstanceLock> InstanceLock::try_acquire(const std::filesystem::path& path) {
    // No sharing: a second open fails while this process holds the handle, and
    // the system closes it when the process ends however it ends.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
            return std::nullopt;
        }
        throw std::system_error(static_cast<int>(error), std::system_category(),
                                fmt::format("cannot open {}", path.string()));
    }
    // Not inherited by the game the run starts.
    SetHandleInformation(file, HANDLE_FLAG_INHERIT, 0);
    return InstanceLock(reinterpret_cast<std::intptr_t>(file));
}

void InstanceLock::release() noexcept {
    if (handle_ != -1) {
        CloseHandle(as_handle(handle_));
        handle_ = -1;
    }
}

}  // namespace dorazo
