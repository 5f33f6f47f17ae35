#include "app/instance_lock.h"

#include <utility>

namespace dorazo {

// try_acquire and release are the platform's (instance_lock_posix.cpp,
// instance_lock_win32.cpp); ownership is the same everywhere.

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        release();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

InstanceLock::~InstanceLock() { release(); }

}  // namespace dorazo
