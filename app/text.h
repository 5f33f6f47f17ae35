#pragma once
// Small text helpers shared by the engine and the window.

#include <span>
#include <string>
#include <string_view>

namespace dorazo {

// The text without white space (blank, tab, line ends, form feed, vertical
// tab and the ASCII separators 0x1C-0x1F) at either end.
[[nodiscard]] std::string_view trim_white_space(std::string_view text);

// The text without blanks and tabs at either end: HTTP's optional white
// space around a header value or a list item.
[[nodiscard]] std::string_view trim_blanks(std::string_view text);

// ASCII letters changed case; every other byte (UTF-8 included) unchanged.
[[nodiscard]] std::string ascii_upper(std::string_view text);
[[nodiscard]] std::string ascii_lower(std::string_view text);

enum class LetterCase { lower, upper };

// Each byte as two hexadecimal digits, letters in the case asked for.
[[nodiscard]] std::string hex_digits(std::span<const unsigned char> bytes, LetterCase letters);

}  // namespace dorazo
