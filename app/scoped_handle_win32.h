#pragma once
// A Win32 file handle that is closed however the scope ends. Included by the
// Windows back-ends only.

#include <windows.h>

namespace dorazo {

class ScopedHandle {
public:
    // Takes `handle`, which may be INVALID_HANDLE_VALUE (nothing to close).
    explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
    ~ScopedHandle() {
        if (handle_ != INVALID_HANDLE_VALUE) {
            CloseHandle(handle_);
        }
    }
    ScopedHandle(const ScopedHandle&) = delete;
    ScopedHandle& operator=(const ScopedHandle&) = delete;

    [[nodiscard]] HANDLE get() const { return handle_; }

private:
    HANDLE handle_;
};

}  // namespace dorazo
