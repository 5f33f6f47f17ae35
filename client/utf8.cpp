#include "client/utf8.h"

#include <cstring>

#include <fmt/format.h>

namespace dorazo {

namespace {

constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

}  // namespace

bool Utf8Validator::feed(std::string_view bytes) {
    if (!valid_) {
        return false;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        if (needed_ == 0) {
            // ASCII runs are the bulk of every log: eight bytes at a time.
            while (i + 8 <= n) {
                std::uint64_t word;
                std::memcpy(&word, p + i, sizeof word);
                if ((word & HIGH_BITS) != 0) {
                    break;
                }
                i += 8;
            }
            if (i == n) {
                break;
            }
            const unsigned char lead = p[i];
            if (lead < 0x80) {
                ++i;
                continue;
            }
            sequence_start_ = consumed_ + i;
            low_ = 0x80;
            high_ = 0xBF;
            if (lead >= 0xC2 && lead <= 0xDF) {
                needed_ = 1;
            } else if (lead >= 0xE0 && lead <= 0xEF) {
                needed_ = 2;
                if (lead == 0xE0) {
                    low_ = 0xA0;  // no overlong three-byte forms
                } else if (lead == 0xED) {
                    high_ = 0x9F;  // no surrogates
                }
            } else if (lead >= 0xF0 && lead <= 0xF4) {
                needed_ = 3;
                if (lead == 0xF0) {
                    low_ = 0x90;  // no overlong four-byte forms
                } else if (lead == 0xF4) {
                    high_ = 0x8F;  // nothing above U+10FFFF
                }
            } else {
                valid_ = false;
                error_at_ = consumed_ + i;
                return false;
            }
            ++i;
            continue;
        }
        const unsigned char c = p[i];
        if (c < low_ || c > high_) {
            valid_ = false;
            error_at_ = sequence_start_;  // report where the broken sequence starts
            return false;
        }
        low_ = 0x80;
        high_ = 0xBF;
        --needed_;
        ++i;
    }
    consumed_ += n;
    return true;
}

std::uint64_t Utf8Validator::error_offset() const {
    if (!valid_) {
        return error_at_;
    }
    return needed_ != 0 ? sequence_start_ : consumed_;
}

bool is_valid_utf8(std::string_view bytes) {
    Utf8Validator validator;
    validator.feed(bytes);
    return validator.finish();
}

std::optional<std::string> utf8_error(std::string_view bytes) {
    Utf8Validator validator;
    validator.feed(bytes);
    if (validator.finish()) {
        return std::nullopt;
    }
    return fmt::format("invalid UTF-8 at byte {}", validator.error_offset());
}

}  // namespace dorazo
