#include "patcher/file_identity.h"

#include <windows.h>

#include "app/scoped_handle_win32.h"

namespace dorazo {

namespace {

std::uint64_t join(DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; }

}  // namespace

std::optional<FileIdentity> read_file_identity(const std::filesystem::path& path) {
    // Attributes only, sharing everything: the game or another reader may have
    // the file open, and reading its identity must never get in their way.
    const ScopedHandle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE) {
        return std::nullopt;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(file.get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return std::nullopt;
    }
    // FILETIME counts 100-nanosecond steps.
    const auto modified = static_cast<std::int64_t>(join(info.ftLastWriteTime.dwHighDateTime,
                                                         info.ftLastWriteTime.dwLowDateTime)) * 100;
    return FileIdentity{join(info.nFileSizeHigh, info.nFileSizeLow), modified, info.dwVolumeSerialNumber,
                        join(info.nFileIndexHigh, info.nFileIndexLow), 0};
}

}  // namespace dorazo
