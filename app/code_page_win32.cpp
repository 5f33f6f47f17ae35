/*
 * Converts bytes in a Windows code page to UTF-8 by way of UTF-16, calling each conversion twice:
 * once to size the output and once to fill it.
 */
#include "app/code_page.h"

#include <windows.h>

#include <limits>

namespace dorazo {

std::optional<std::string> utf8_from_code_page(unsigned code_page, std::string_view bytes) {
    // Empty input returns at once, because a zero-length conversion makes the calls return 0,
    // which the checks below read as failure.
    if (bytes.empty()) {
        return std::string();
    }
    // Keeps the length well inside int, the type the conversion calls take for counts.
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() / 4)) {
        return std::nullopt;
    }
    const int size = static_cast<int>(bytes.size());
    // MB_ERR_INVALID_CHARS makes a sequence that is not a character of the code page fail with 0
    // instead of being replaced.
    const int wide_size = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), size, nullptr, 0);
    if (wide_size == 0) {
        return std::nullopt;
    }
    std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
    MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, bytes.data(), size, wide.data(), wide_size);
    const int utf8_size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, nullptr, 0, nullptr, nullptr);
    if (utf8_size == 0) {
        return std::nullopt;
    }
    std::string utf8(static_cast<std::size_t>(utf8_size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), wide_size, utf8.data(), utf8_size, nullptr, nullptr);
    return utf8;
}

}  // namespace dorazo
