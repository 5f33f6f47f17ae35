#pragma once
// One patcher at a time per configuration directory: the window and the
// command-line patcher both take this lock for the whole process, so two
// copies never patch the same game folder at once.

#include <filesystem>
#include <cstdint>
#include <optional>

namespace dorazo {

// Held for as long as the object lives; the system releases it when the
// process ends in any way (a kill, a crash), so a stale lock file never
// blocks the next start. Move-only; the destructor releases without reporting.
class InstanceLock {
public:
    // Takes the lock on `path` (created when missing). nullopt when another
    // process holds it. Throws std::system_error when the file cannot be
    // opened at all (an unwritable configuration directory).
    [[nodiscard]] static std::optional<InstanceLock> try_acquire(const std::filesystem::path& path);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

private:
    explicit InstanceLock(std::intptr_t handle) : handle_(handle) {}
    void release() noexcept;

    std::intptr_t handle_ = -1;  // a descriptor on POSIX, a HANDLE on Windows; -1 when moved from
};

}  // namespace dorazo
