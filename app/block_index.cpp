/*
 * Builds, writes, reads and uses block indexes. index_file streams a file in fixed blocks and
 * turns each block into a row: a rolling weak sum plus the first bytes of its SHA-256.
 * block_index_bytes writes those rows behind a 128-byte little-endian header that carries the
 * whole file's digest, and parse_block_index checks and reverses that layout. find_blocks rolls
 * the same weak sum over an old copy byte by byte, and a bit filter and a sorted table rule out
 * most windows before any strong digest is computed. index_file leaves file_digest empty, and
 * block_index_bytes throws unless that field holds hex of the digest kind's length.
 */
#include "app/block_index.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "app/files.h"
#include "app/platform.h"
#include "app/sha256.h"
#include "app/text.h"

namespace dorazo {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MAGIC = "DZBLOCKS";
constexpr std::uint32_t FORMAT_VERSION = 1;
// The range parse_block_index accepts for a block size, which must also be a power of two.
constexpr std::uint32_t SMALLEST_BLOCK = 1024;
constexpr std::uint32_t LARGEST_BLOCK = 1024 * 1024;
constexpr std::size_t DIGEST_FIELD = 32;
// The 8+4+4+8+1+7 bytes before the digest put it at offset 32, in a 32-byte field; an MD5 uses the
// first 16 bytes and the rest must be zero.
constexpr std::size_t DIGEST_FIELD_AT = 32;

// Appends the low `bytes` bytes of value, least significant first: put_le(out, 0x0102, 4) adds 01
// 02 00 00 in that order reversed, that is 02 01 00 00.
void put_le(std::string& out, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) {
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
}

// The inverse of put_le: the byte at `at` is the lowest. The caller keeps at + length within
// bytes.
std::uint64_t get_le(std::string_view bytes, std::size_t at, std::size_t length) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < length; ++i) {
        value |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    }
    return value;
}

bool all_zero(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

std::ifstream open_for_reading(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::system_error(std::make_error_code(std::errc::io_error),
                                fmt::format("cannot open {}", from_fs_path(path)));
    }
    return in;
}

// Reads up to `size` bytes; fewer only at the end of the file.
std::size_t read_some(std::ifstream& in, char* data, std::size_t size, const fs::path& path) {
    in.read(data, static_cast<std::streamsize>(size));
    if (in.bad()) {
        throw std::system_error(std::make_error_code(std::errc::io_error),
                                fmt::format("cannot read {}", from_fs_path(path)));
    }
    return static_cast<std::size_t>(in.gcount());
}

// rsync's rolling checksum over a window of fixed length: two 16-bit sums
// that move one byte along in constant time.
class RollingSum {
public:
    // Sets a to the sum of the bytes and b to each byte weighted by its distance from the window's
    // end plus one, so {1,2,3} gives a = 6 and b = 3·1 + 2·2 + 1·3 = 10.
    void start(std::string_view bytes) {
        a_ = 0;
        b_ = 0;
        length_ = static_cast<std::uint32_t>(bytes.size());
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            const std::uint32_t x = static_cast<unsigned char>(bytes[i]);
            a_ += x;
            b_ += static_cast<std::uint32_t>(bytes.size() - i) * x;
        }
    }
    // Slides a window of unchanged length by one byte. Adding the new a gives each remaining byte
    // one more weight in b, and the leaving byte loses its full weight length·out. From {1,2,3},
    // rolling out 1 and in 4 gives a = 9 and b = 10 + 9 − 3 = 16, the same as start({2,3,4}).
    void roll(unsigned char out, unsigned char in) {
        a_ += std::uint32_t{in} - std::uint32_t{out};
        b_ += a_ - length_ * std::uint32_t{out};
    }
    // Only the low 16 bits of each sum count, so unsigned wrap-around in a_ and b_ never changes
    // the result; {1,2,3} gives 6 | 10 << 16.
    [[nodiscard]] std::uint32_t value() const { return (a_ & 0xFFFF) | ((b_ & 0xFFFF) << 16); }

private:
    std::uint32_t a_ = 0;
    std::uint32_t b_ = 0;
    std::uint32_t length_ = 0;
};

// Truncates the full SHA-256 to BLOCK_STRONG_SIZE bytes, the width stored in a row.
std::array<unsigned char, BLOCK_STRONG_SIZE> strong_of(std::string_view bytes) {
    Sha256 sha256;
    sha256.update(bytes.data(), bytes.size());
    const std::array<unsigned char, SHA256_SIZE> whole = sha256.final_bytes();
    std::array<unsigned char, BLOCK_STRONG_SIZE> strong{};
    std::copy_n(whole.begin(), strong.size(), strong.begin());
    return strong;
}

// The bytes of a digest given in hex digits of either case; empty for anything else.
std::string digest_bytes(std::string_view hex) {
    const auto value = [](char c) -> int {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    };
    std::string bytes;
    // Reads pairs of digits: "0aFF" gives 0x0a and 0xff. An odd trailing digit is skipped here and
    // then makes the whole result empty below.
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        const int high = value(hex[i]);
        const int low = value(hex[i + 1]);
        if (high < 0 || low < 0) {
            return {};
        }
        bytes += static_cast<char>(high * 16 + low);
    }
    return hex.size() % 2 == 0 ? bytes : std::string();
}

}  // namespace

std::string block_index_path(DigestAlgorithm kind, std::string_view file_digest) {
    // A digest D gives ".dorazo-blocks/md5-D" for MD5 and ".dorazo-blocks/D" for SHA-256, with D's
    // case kept as given.
    return fmt::format("{}/{}{}", BLOCK_INDEX_FOLDER, kind == DigestAlgorithm::md5 ? "md5-" : "", file_digest);
}

std::size_t BlockIndex::block_length(std::size_t block) const {
    const std::uint64_t start = block_start(block);
    // Only the last block can be shorter. In a 40000-byte file with 16384-byte blocks, block 2
    // starts at 32768 and is 7232 bytes long; `block` must be below the block count.
    return static_cast<std::size_t>(std::min<std::uint64_t>(block_size, file_size - start));
}

std::size_t block_count(std::uint64_t file_size, std::uint32_t block_size) {
    // Rounds up: (40000 + 16383) / 16384 = 3 blocks, and an empty file has none.
    return static_cast<std::size_t>((file_size + block_size - 1) / block_size);
}

std::uint32_t weak_sum(std::string_view bytes) {
    RollingSum sum;
    sum.start(bytes);
    return sum.value();
}

BlockRow block_row(std::string_view bytes) { return BlockRow{weak_sum(bytes), strong_of(bytes)}; }

BlockIndex index_file(const fs::path& path, std::uint32_t block_size) {
    std::ifstream in = open_for_reading(path);
    BlockIndex index;
    index.block_size = block_size;
    std::string block(block_size, '\0');
    for (;;) {
        const std::size_t got = read_some(in, block.data(), block.size(), path);
        if (got == 0) {
            break;
        }
        index.rows.push_back(block_row(std::string_view(block.data(), got)));
        index.file_size += got;
        // Each read fills the buffer unless the file ends, so a short read is the last block. A
        // file of an exact multiple of the block size ends on a read of 0 instead, and an empty
        // file yields no rows.
        if (got < block.size()) {
            break;
        }
    }
    return index;
}

std::uint64_t block_index_length(std::uint64_t file_size, std::uint32_t block_size) {
    // A 40000-byte file in 16 KiB blocks gives 128 + 3·20 = 188 bytes.
    return BLOCK_INDEX_HEADER_SIZE + std::uint64_t{block_count(file_size, block_size)} * BLOCK_ROW_SIZE;
}

std::string block_index_bytes(const BlockIndex& index) {
    std::string out;
    out.reserve(static_cast<std::size_t>(block_index_length(index.file_size, index.block_size)));
    out += MAGIC;
    // These fields land at offsets 8, 12, 16 and 24, and seven reserved zeros bring the header to
    // 32, the offsets parse_block_index reads.
    put_le(out, FORMAT_VERSION, 4);
    put_le(out, index.block_size, 4);
    put_le(out, index.file_size, 8);
    put_le(out, index.digest_kind == DigestAlgorithm::md5 ? 1 : 2, 1);
    out.append(7, '\0');
    const std::string digest = digest_bytes(index.file_digest);
    // The hex must decode to exactly the kind's digest length; an odd-length or non-hex string
    // decodes to nothing and is refused here.
    if (digest.size() != digest_size(index.digest_kind)) {
        throw BlockIndexError(fmt::format("a block index needs the file's {} in hex, not \"{}\"",
                                          digest_name(index.digest_kind), index.file_digest));
    }
    out += digest.substr(0, DIGEST_FIELD);
    // Pads the digest field to 32 bytes, and the next line pads the header to 128.
    out.append(DIGEST_FIELD - std::min(DIGEST_FIELD, digest.size()), '\0');
    out.append(BLOCK_INDEX_HEADER_SIZE - out.size(), '\0');
    for (const BlockRow& row : index.rows) {
        // Each row is 4 weak-sum bytes followed by the strong bytes, BLOCK_ROW_SIZE in all.
        put_le(out, row.weak, 4);
        out.append(reinterpret_cast<const char*>(row.strong.data()), row.strong.size());
    }
    return out;
}

BlockIndex parse_block_index(std::string_view bytes) {
    // Checking the header length first keeps every fixed offset read below within bytes.
    if (bytes.size() < BLOCK_INDEX_HEADER_SIZE) {
        throw BlockIndexError(fmt::format("a block index has a {}-byte header; this one has {} bytes in all",
                                          BLOCK_INDEX_HEADER_SIZE, bytes.size()));
    }
    if (bytes.substr(0, MAGIC.size()) != MAGIC) {
        throw BlockIndexError("not a block index (it does not start with DZBLOCKS)");
    }
    const std::uint64_t version = get_le(bytes, 8, 4);
    if (version != FORMAT_VERSION) {
        throw BlockIndexError(fmt::format("block index version {}, where this patcher reads {}", version,
                                          FORMAT_VERSION));
    }
    BlockIndex index;
    const std::uint64_t block_size = get_le(bytes, 12, 4);
    // has_single_bit refuses a size such as 3000; only 1024, 2048, … up to 1048576 pass.
    if (block_size < SMALLEST_BLOCK || block_size > LARGEST_BLOCK || !std::has_single_bit(block_size)) {
        throw BlockIndexError(fmt::format("block size {} (a power of two from {} to {} was expected)", block_size,
                                          SMALLEST_BLOCK, LARGEST_BLOCK));
    }
    index.block_size = static_cast<std::uint32_t>(block_size);
    index.file_size = get_le(bytes, 16, 8);
    const std::uint64_t kind = get_le(bytes, 24, 1);
    if (kind != 1 && kind != 2) {
        throw BlockIndexError(fmt::format("unknown digest kind {}", kind));
    }
    index.digest_kind = kind == 1 ? DigestAlgorithm::md5 : DigestAlgorithm::sha256;
    const std::size_t digest_length = digest_size(index.digest_kind);
    const std::string_view digest = bytes.substr(DIGEST_FIELD_AT, digest_length);
    // Bytes 25–31 and everything from the digest's end to byte 128 must be zero; for MD5 that
    // includes bytes 16–31 of the digest field.
    if (!all_zero(bytes.substr(25, 7)) ||
        !all_zero(bytes.substr(DIGEST_FIELD_AT + digest_length,
                               BLOCK_INDEX_HEADER_SIZE - DIGEST_FIELD_AT - digest_length))) {
        throw BlockIndexError("the block index's reserved header bytes are not zero");
    }
    // The case follows the kind, upper for MD5 and lower for SHA-256, so the result compares equal
    // to the digest as the lists write it.
    index.file_digest = hex_digits(std::span(reinterpret_cast<const unsigned char*>(digest.data()), digest.size()),
                                   index.digest_kind == DigestAlgorithm::md5 ? LetterCase::upper : LetterCase::lower);
    const std::uint64_t rows = block_count(index.file_size, index.block_size);
    const std::uint64_t expected = BLOCK_INDEX_HEADER_SIZE + rows * BLOCK_ROW_SIZE;
    // With blocks of at least 1024 bytes, the 2^50 cap bounds rows to 2^40, and only sizes within
    // it give meaningful rows and expected. The length must match exactly, so extra or missing row
    // bytes are refused.
    if (index.file_size > (std::uint64_t{1} << 50) || bytes.size() != expected) {
        throw BlockIndexError(fmt::format("a block index of a {}-byte file in {}-byte blocks has {} bytes; this one "
                                          "has {}",
                                          index.file_size, index.block_size, expected, bytes.size()));
    }
    index.rows.reserve(static_cast<std::size_t>(rows));
    // Because bytes.size() equals expected, this loop takes exactly `rows` steps.
    for (std::size_t at = BLOCK_INDEX_HEADER_SIZE; at < bytes.size(); at += BLOCK_ROW_SIZE) {
        BlockRow row;
        row.weak = static_cast<std::uint32_t>(get_le(bytes, at, 4));
        std::memcpy(row.strong.data(), bytes.data() + at + 4, BLOCK_STRONG_SIZE);
        index.rows.push_back(row);
    }
    return index;
}

std::size_t find_blocks(const fs::path& old_file, const BlockIndex& index,
                        const std::function<void(std::size_t, std::string_view)>& found,
                        const std::function<bool()>& stop) {
    const std::size_t block = index.block_size;
    const std::size_t rows = index.rows.size();
    // An index of a zero-byte file has no rows, so there is nothing to find.
    if (rows == 0) {
        return 0;
    }
    // Full blocks are found by the rolling window; a short last block only at
    // the old file's end, where a file that grew or shrank by whole blocks
    // keeps it.
    const std::size_t last = rows - 1;
    const bool short_last = index.block_length(last) < block;
    const std::size_t full_rows = short_last ? last : rows;

    // Rows by weak sum, and a bit per value of the weak sum's top 20 bits:
    // most windows are ruled out by one bit test.
    std::vector<std::pair<std::uint32_t, std::size_t>> by_weak;
    by_weak.reserve(full_rows);
    for (std::size_t i = 0; i < full_rows; ++i) {
        by_weak.emplace_back(index.rows[i].weak, i);
    }
    // Sorting by weak sum lets equal_range find every row that shares a window's sum.
    std::sort(by_weak.begin(), by_weak.end());
    constexpr unsigned FILTER_BITS = 20;
    std::vector<bool> filter(std::size_t{1} << FILTER_BITS);
    // Multiplies by a fixed constant modulo 2^32 and keeps the top 20 bits, spreading weak sums
    // over the filter's 1,048,576 slots.
    const auto filter_slot = [](std::uint32_t weak) { return (weak * 2654435761U) >> (32 - FILTER_BITS); };
    for (const auto& [weak, row] : by_weak) {
        filter[filter_slot(weak)] = true;
    }
    std::vector<bool> is_found(rows, false);
    std::size_t found_count = 0;
    // Each row reaches `found` at most once, and found_count, the return value, counts exactly
    // those handovers.
    const auto hand_over = [&](std::size_t row, std::string_view bytes) {
        if (!is_found[row]) {
            is_found[row] = true;
            ++found_count;
            found(row, bytes);
        }
    };

    std::ifstream in = open_for_reading(old_file);
    // A window of a block moves through a buffer of several; the block
    // before the window stays too, for the short last block at the end.
    const std::size_t capacity = 16 * block;
    std::string buffer(capacity, '\0');
    std::size_t begin = 0;  // the window's first byte in the buffer
    std::size_t end = 0;    // bytes in the buffer
    bool at_eof = false;
    const auto refill = [&] {
        // Keeps the block before the window, or everything while the window is still in the first
        // block, and moves it to the front. begin and end shift by the same amount, and the loop
        // then reads until the buffer is full or a read returns 0.
        const std::size_t keep_from = begin >= block ? begin - block : 0;
        std::memmove(buffer.data(), buffer.data() + keep_from, end - keep_from);
        end -= keep_from;
        begin -= keep_from;
        while (end < capacity && !at_eof) {
            const std::size_t got = read_some(in, buffer.data() + end, capacity - end, old_file);
            end += got;
            at_eof = got == 0;
        }
    };
    RollingSum sum;
    bool sum_valid = false;
    std::size_t since_stop_check = 0;
    // The loop runs only until every full row is found; the short last block is handled after it.
    while (found_count < full_rows) {
        // Fewer than a block left in the buffer: refill once, and if it is still short there is no
        // further full window.
        if (end - begin < block) {
            if (at_eof) {
                break;
            }
            refill();
            if (end - begin < block) {
                break;
            }
        }
        // stop is asked once every 2^20 window positions and only when it is set. Returning here
        // also skips the short-last-block check.
        if (++since_stop_check == 1 << 20) {
            since_stop_check = 0;
            if (stop && stop()) {
                return found_count;
            }
        }
        const std::string_view window(buffer.data() + begin, block);
        // After the first window or a jump the sum is rebuilt from the window; otherwise roll has
        // kept it current.
        if (!sum_valid) {
            sum.start(window);
            sum_valid = true;
        }
        const std::uint32_t weak = sum.value();
        bool matched = false;
        if (filter[filter_slot(weak)]) {
            auto [first, past] = std::equal_range(by_weak.begin(), by_weak.end(), std::pair{weak, std::size_t{0}},
                                                  [](const auto& l, const auto& r) { return l.first < r.first; });
            // The strong digest is computed only when some row with this weak sum is still
            // unfound.
            const bool any_new = std::any_of(first, past, [&](const auto& entry) { return !is_found[entry.second]; });
            if (any_new) {
                const std::array<unsigned char, BLOCK_STRONG_SIZE> strong = strong_of(window);
                for (auto it = first; it != past; ++it) {
                    // Every unfound row with matching strong bytes is handed the same window, so
                    // rows of equal content are all counted on one hit.
                    if (!is_found[it->second] && index.rows[it->second].strong == strong) {
                        hand_over(it->second, window);
                        matched = true;
                    }
                }
            }
        }
        if (matched) {
            // A hit moves the window a whole block, so matched bytes are not scanned again, and
            // the sum must be restarted.
            begin += block;
            sum_valid = false;
            continue;
        }
        // The window reaches the buffer's end, so roll has no next byte; refill, and at the file's
        // end stop.
        if (end - begin == block) {
            if (at_eof) {
                break;
            }
            refill();
            if (end - begin == block) {
                break;
            }
        }
        sum.roll(static_cast<unsigned char>(buffer[begin]), static_cast<unsigned char>(buffer[begin + block]));
        ++begin;
    }
    if (short_last && !is_found[last]) {
        // Read to the end: the window loop may have stopped early.
        while (!at_eof) {
            // Setting begin to end makes refill keep only the last block's worth of bytes while it
            // reads on to the end, and that block holds the shorter tail.
            begin = end;
            refill();
        }
        const std::size_t length = index.block_length(last);
        // An old file shorter than the last block cannot hold it.
        if (end >= length) {
            const std::string_view tail(buffer.data() + end - length, length);
            // BlockRow's == compares the weak and strong parts together.
            if (block_row(tail) == index.rows[last]) {
                hand_over(last, tail);
            }
        }
    }
    return found_count;
}

}  // namespace dorazo
