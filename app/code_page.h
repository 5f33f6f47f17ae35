#pragma once
// Texts in a named legacy encoding ("windows-1251", "koi8-r", "shift_jis"),
// read through the Windows code pages. On Windows the window's Qt has no
// converters beyond the Unicode ones and ISO-8859-1 (it is built without
// ICU), so a feed that declares such an encoding is decoded here instead.
// code_page_win32.cpp and code_page_posix.cpp implement utf8_from_code_page.

#include <optional>
#include <string>
#include <string_view>

namespace dorazo {

// The Windows code page of an encoding's name as XML declarations and HTTP
// headers give it (any case: "windows-1251" and "cp1251" are 1251, "koi8-r"
// is 20866), or none for a name without one.
[[nodiscard]] std::optional<unsigned> windows_code_page(std::string_view encoding_name);

// `bytes` in the code page as UTF-8; none when a byte sequence is not a
// character of that code page, or on systems without Windows code pages.
[[nodiscard]] std::optional<std::string> utf8_from_code_page(unsigned code_page, std::string_view bytes);

}  // namespace dorazo
