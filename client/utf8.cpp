#include "client/utf8.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && defined(__GNUC__)
#include <tmmintrin.h>
#define DORAZO_UTF8_SSSE3 1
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

#ifdef DORAZO_UTF8_SSSE3

// Sixteen bytes at a time without a branch per character, after "Validating
// UTF-8 In Less Than One Instruction Per Byte" (Keiser, Lemire): each byte is
// judged with the one before it through three 16-entry tables, one bit per
// kind of fault; what the tables cannot see (the third and fourth byte of a
// sequence) is checked from the bytes two and three back. Chat logs carry a
// character outside ASCII every few dozen bytes, where a character-by-character
// check stalls on every mispredicted branch.
namespace ssse3 {

constexpr char TOO_SHORT = 1 << 0;   // a lead or ASCII where a continuation is due
constexpr char TOO_LONG = 1 << 1;    // a continuation after ASCII
constexpr char OVERLONG_3 = 1 << 2;  // E0 80..9F
constexpr char TOO_LARGE = 1 << 3;   // F4 90.. and above
constexpr char SURROGATE = 1 << 4;   // ED A0..BF
constexpr char OVERLONG_2 = 1 << 5;  // C0, C1
constexpr char TOO_LARGE_1000 = 1 << 6;  // F5.. 80..8F
constexpr char OVERLONG_4 = 1 << 6;      // F0 80..8F
constexpr char TWO_CONTINUATIONS = static_cast<char>(1 << 7);
constexpr char CARRY = TOO_SHORT | TOO_LONG | TWO_CONTINUATIONS;

__attribute__((target("ssse3"))) inline __m128i high_nibbles(__m128i v) {
    return _mm_and_si128(_mm_srli_epi16(v, 4), _mm_set1_epi8(0x0F));
}

// The fault bits of `input`'s bytes, given the sixteen bytes before them.
__attribute__((target("ssse3"))) inline __m128i faults(__m128i input, __m128i previous) {
    const __m128i first_high = _mm_setr_epi8(
        TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG, TOO_LONG,  // ASCII first
        TWO_CONTINUATIONS, TWO_CONTINUATIONS, TWO_CONTINUATIONS, TWO_CONTINUATIONS,      // continuation first
        TOO_SHORT | OVERLONG_2,                                                          // C_
        TOO_SHORT,                                                                       // D_
        TOO_SHORT | OVERLONG_3 | SURROGATE,                                              // E_
        TOO_SHORT | TOO_LARGE | TOO_LARGE_1000 | OVERLONG_4);                            // F_
    const __m128i first_low = _mm_setr_epi8(
        CARRY | OVERLONG_3 | OVERLONG_2 | OVERLONG_4, CARRY | OVERLONG_2, CARRY, CARRY, CARRY | TOO_LARGE,
        CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000,
        CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000,
        CARRY | TOO_LARGE | TOO_LARGE_1000, CARRY | TOO_LARGE | TOO_LARGE_1000,
        CARRY | TOO_LARGE | TOO_LARGE_1000 | SURROGATE, CARRY | TOO_LARGE | TOO_LARGE_1000,
        CARRY | TOO_LARGE | TOO_LARGE_1000);
    const __m128i second_high = _mm_setr_epi8(
        TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT,  // ASCII second
        TOO_LONG | OVERLONG_2 | TWO_CONTINUATIONS | OVERLONG_3 | TOO_LARGE_1000 | OVERLONG_4,    // 8_
        TOO_LONG | OVERLONG_2 | TWO_CONTINUATIONS | OVERLONG_3 | TOO_LARGE,                      // 9_
        TOO_LONG | OVERLONG_2 | TWO_CONTINUATIONS | SURROGATE | TOO_LARGE,                        // A_
        TOO_LONG | OVERLONG_2 | TWO_CONTINUATIONS | SURROGATE | TOO_LARGE,                        // B_
        TOO_SHORT, TOO_SHORT, TOO_SHORT, TOO_SHORT);                                             // lead second
    const __m128i back1 = _mm_alignr_epi8(input, previous, 15);
    const __m128i special = _mm_and_si128(
        _mm_and_si128(_mm_shuffle_epi8(first_high, high_nibbles(back1)),
                      _mm_shuffle_epi8(first_low, _mm_and_si128(back1, _mm_set1_epi8(0x0F)))),
        _mm_shuffle_epi8(second_high, high_nibbles(input)));
    // A byte two after E0..FF or three after F0..FF must be a continuation;
    // the tables flag every continuation pair, so the two must agree.
    const __m128i third = _mm_subs_epu8(_mm_alignr_epi8(input, previous, 14), _mm_set1_epi8(0xE0 - 0x80));
    const __m128i fourth = _mm_subs_epu8(_mm_alignr_epi8(input, previous, 13), _mm_set1_epi8(0xF0 - 0x80));
    const __m128i must_continue = _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
    return _mm_xor_si128(must_continue, special);
}

// Nonzero where the block's last bytes open a sequence it does not finish.
__attribute__((target("ssse3"))) inline __m128i open_at_end(__m128i input) {
    const __m128i max = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                      static_cast<char>(0xF0 - 1), static_cast<char>(0xE0 - 1),
                                      static_cast<char>(0xC0 - 1));
    return _mm_subs_epu8(input, max);
}

// Adds the faults of the 64 bytes at `at` to `error`; `previous` holds the
// sixteen bytes before them and then their own last sixteen.
// No shortcut for all-ASCII stretches: in chat text it is taken about half
// the time, and its mispredictions cost more than the checks it skips.
__attribute__((target("ssse3"))) inline void check_64(const unsigned char* at, __m128i& error, __m128i& previous) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 16));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 32));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 48));
    error = _mm_or_si128(error, _mm_or_si128(_mm_or_si128(faults(a, previous), faults(b, a)),
                                             _mm_or_si128(faults(c, b), faults(d, c))));
    previous = d;
}

// True when p[0, n) is valid UTF-8 on its own, every sequence complete.
__attribute__((target("ssse3"))) bool is_whole_utf8(const unsigned char* p, std::size_t n) {
    __m128i error = _mm_setzero_si128();
    __m128i previous = _mm_setzero_si128();
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        check_64(p + i, error, previous);
    }
    if (i < n) {
        // The rest, padded with ASCII zeros: a sequence it leaves open meets them and is refused.
        alignas(16) unsigned char rest[64] = {};
        std::memcpy(rest, p + i, n - i);
        check_64(rest, error, previous);
    }
    error = _mm_or_si128(error, open_at_end(previous));
    return _mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) == 0xFFFF;
}

bool available() {
    static const bool supported = __builtin_cpu_supports("ssse3");
    return supported;
}

}  // namespace ssse3

#endif

// Where the sequence that the block's last bytes leave open starts (the
// next block finishes it), or n when every sequence ends inside the block.
std::size_t start_of_open_tail(const unsigned char* p, std::size_t from, std::size_t n) {
    for (std::size_t back = 1; back <= 3 && back <= n - from; ++back) {
        const unsigned char c = p[n - back];
        if (c < 0x80) {
            return n;
        }
        if (c >= 0xC0) {
            const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
            return back < length ? n - back : n;
        }
    }
    return n;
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

#ifdef DORAZO_UTF8_SSSE3
    if (needed_ == 0 && ssse3::available()) {
        // The block up to an open tail in one pass; on a fault the
        // character-by-character check below finds the offending byte.
        if (const std::size_t end = start_of_open_tail(p, i, n); ssse3::is_whole_utf8(p + i, end - i)) {
            i = end;
        }
    }
#endif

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
