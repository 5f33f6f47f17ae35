#pragma once
// What the CNG back-ends (digest_cng.cpp, signature_cng.cpp) share.

#include <windows.h>
#include <bcrypt.h>

namespace dorazo {

// True for an NTSTATUS that reports success (the NT_SUCCESS rule).
[[nodiscard]] inline bool succeeded(NTSTATUS status) { return status >= 0; }

}  // namespace dorazo
