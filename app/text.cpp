/*
 * String helpers over ASCII bytes: trimming a view at both ends, changing letter case byte by
 * byte, and writing bytes as hex digits. The trims only narrow the caller's view and allocate
 * nothing, so the result lives no longer than the text it came from.
 */
#include "app/text.h"

namespace dorazo {

namespace {

bool is_white_space(char c) {
    // The separator range covers only the bytes 0x1C to 0x1F, whether char is signed or not, so
    // the bytes of UTF-8 characters never match and are kept.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || (c >= '\x1c' && c <= '\x1f');
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    while (!text.empty() && is_white_space(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && is_white_space(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

std::string_view trim_blanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
        text.remove_prefix(1);
    }
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
        text.remove_suffix(1);
    }
    return text;
}

std::string ascii_upper(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return result;
}

std::string ascii_lower(std::string_view text) {
    std::string result(text);
    for (char& c : result) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return result;
}

std::string hex_digits(std::span<const unsigned char> bytes, LetterCase letters) {
    const char* digits = letters == LetterCase::upper ? "0123456789ABCDEF" : "0123456789abcdef";
    // Each byte takes two digits, so the length is fixed before the loop; an empty span gives an
    // empty string.
    std::string text(bytes.size() * 2, '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // High nibble first: the byte 0xA7 becomes "a7", or "A7" with LetterCase::upper.
        text[2 * i] = digits[bytes[i] >> 4];
        text[2 * i + 1] = digits[bytes[i] & 0x0F];
    }
    return text;
}

}  // namespace dorazo
