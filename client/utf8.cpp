#include "client/utf8.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace dorazo {

namespace {

constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;

}  // namespace

namespace {

// Index of the first byte at or after i that is not ASCII, or n.
std::size_t skip_ascii(const unsigned char* p, std::size_t i, std::size_t n) {
#ifdef __SSE2__
    for (; i + 16 <= n; i += 16) {
        const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        if (const int high = _mm_movemask_epi8(block); high != 0) {
            return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(high)));
        }
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        for (; i + 8 <= n; i += 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, sizeof word);
            if (const std::uint64_t high = word & HIGH_BITS; high != 0) {
                return i + static_cast<std::size_t>(std::countr_zero(high) / 8);
            }
        }
    }
    while (i < n && p[i] < 0x80) {
        ++i;
    }
    return i;
}

}  // namespace

bool Utf8Validator::feed(std::string_view bytes) {
    if (!valid_) {
        return false;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    auto fail = [&](std::uint64_t at) {
        valid_ = false;
        error_at_ = at;
        return false;
    };

    std::size_t i = 0;
    // A sequence the previous block left open.
    while (needed_ > 0 && i < n) {
        if (p[i] < low_ || p[i] > high_) {
            return fail(sequence_start_);
        }
        low_ = 0x80;
        high_ = 0xBF;
        --needed_;
        ++i;
    }

    while (true) {
        i = skip_ascii(p, i, n);
        if (i == n) {
            break;
        }
        const unsigned char lead = p[i];
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) {
                low = 0xA0;  // no overlong three-byte forms
            } else if (lead == 0xED) {
                high = 0x9F;  // no surrogates
            }
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) {
                low = 0x90;  // no overlong four-byte forms
            } else if (lead == 0xF4) {
                high = 0x8F;  // nothing above U+10FFFF
            }
        } else {
            return fail(consumed_ + i);
        }
        const std::uint64_t start = consumed_ + i;
        std::size_t k = 1;
        for (; k < length && i + k < n; ++k) {
            const unsigned char c = p[i + k];
            if (c < low || c > high) {
                return fail(start);
            }
            low = 0x80;
            high = 0xBF;
        }
        if (k < length) {
            // The block ends inside the sequence: the next block completes it.
            sequence_start_ = start;
            needed_ = static_cast<int>(length - k);
            low_ = low;
            high_ = high;
            break;
        }
        i += length;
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
