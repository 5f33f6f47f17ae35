#pragma once
// Strict UTF-8 checking for texts that must be UTF-8 (chat logs, the client's
// settings file on Linux, a retired-file list declared as UTF-8), fed in
// blocks so that files of any size are checked without being held.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dorazo {

// Checks a byte stream fed in blocks of any size: overlong forms, surrogates,
// code points above U+10FFFF and truncated sequences are all refused.
class Utf8Validator {
public:
    // Feeds the next block; false once the stream is known to be invalid.
    bool feed(std::string_view bytes);
    // True when everything fed so far is valid and no sequence is left open.
    [[nodiscard]] bool finish() const { return valid_ && needed_ == 0; }
    [[nodiscard]] bool valid() const { return valid_; }
    // Offset of the first byte of the sequence that broke the stream (or of
    // a sequence left open at the end), counted from the first byte fed.
    [[nodiscard]] std::uint64_t error_offset() const;

private:
    bool valid_ = true;
    int needed_ = 0;                 // continuation bytes still expected
    unsigned char low_ = 0x80;       // bounds of the next continuation byte
    unsigned char high_ = 0xBF;
    std::uint64_t consumed_ = 0;     // bytes fed and accepted
    std::uint64_t sequence_start_ = 0;
    std::uint64_t error_at_ = 0;
};

// True when the whole text is valid UTF-8.
[[nodiscard]] bool is_valid_utf8(std::string_view bytes);

// The description of where a text stops being UTF-8, for error messages:
// "invalid UTF-8 at byte 12", or none when the text is valid.
[[nodiscard]] std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace dorazo
