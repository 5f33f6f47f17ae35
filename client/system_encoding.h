#pragma once
// The system's default text encoding, as the game client reads its settings
// file: the ANSI code page on Windows, UTF-8 elsewhere.
// system_encoding_posix.cpp and system_encoding_win32.cpp implement it.

#include <optional>
#include <string>
#include <string_view>

namespace dorazo {

// Why `raw` does not decode in the system's default encoding, completing
// "cannot be decoded ..." ("as UTF-8: invalid UTF-8 at byte 3", "in the system
// code page"), or none when it decodes.
[[nodiscard]] std::optional<std::string> system_encoding_error(std::string_view raw);

}  // namespace dorazo
