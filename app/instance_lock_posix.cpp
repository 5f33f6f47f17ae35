#include "app/instance_lock.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fmt/format.h>

namespace dorazo {

std::optional<InstanceLock> InstanceLock::try_acquire(const std::filesystem::path& path) {
    // close-on-exec: the game the run starts must not keep the patcher's lock.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), fmt::format("cannot open {}", path.string()));
    }
    // flock, not fcntl locks: those are per process and dropped by any close of the file.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        ::close(fd);
        if (error == EWOULDBLOCK) {
            return std::nullopt;
        }
        throw std::system_error(error, std::generic_category(), fmt::format("cannot lock {}", path.string()));
    }
    return InstanceLock(fd);
}

void InstanceLock::release() noexcept {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
        handle_ = -1;
    }
}

}  // namespace dorazo
