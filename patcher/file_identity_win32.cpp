#include "patcher/file_identity.h"

#include <windows.h>

#include <cstring>

#include "app/scoped_handle_win32.h"

namespace dorazo {

namespace {

std::uint64_t join(DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; }

// FILETIME and the times of FILE_BASIC_INFO count 100-nanosecond steps.
std::int64_t nanoseconds(std::int64_t steps) { return steps * 100; }

// The volume's own 64-bit serial number and 128-bit file id (FileIdInfo,
// Windows 8 and later; a ReFS file's id does not fit in 64 bits). Declared
// here: the build targets Windows 7, whose headers leave them out.
constexpr auto FILE_ID_INFO_CLASS = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);
struct FileIdInformation {
    ULONGLONG volume_serial_number;
    BYTE file_id[16];
};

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
    FileIdentity identity{join(info.nFileSizeHigh, info.nFileSizeLow),
                          nanoseconds(static_cast<std::int64_t>(
                              join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime))),
                          info.dwVolumeSerialNumber, join(info.nFileIndexHigh, info.nFileIndexLow), 0, 0};
    // ChangeTime moves with every write to the data, even when a tool sets
    // LastWriteTime back afterwards; a volume that keeps none gives 0.
    FILE_BASIC_INFO basic{};
    if (GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic)) {
        identity.changed_ns = nanoseconds(basic.ChangeTime.QuadPart);
    }
    // Where the volume gives it, the full id: two ReFS files may share the low half.
    FileIdInformation ids{};
    if (GetFileInformationByHandleEx(file.get(), FILE_ID_INFO_CLASS, &ids, sizeof ids)) {
        identity.device = ids.volume_serial_number;
        std::memcpy(&identity.file_id, ids.file_id, sizeof identity.file_id);
        std::memcpy(&identity.file_id_high, ids.file_id + sizeof identity.file_id, sizeof identity.file_id_high);
    }
    return identity;
}

std::int64_t file_clock_now_ns() {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    return nanoseconds(static_cast<std::int64_t>(join(now.dwHighDateTime, now.dwLowDateTime)));
}

}  // namespace dorazo
