#pragma once
// The block index of a large game file: what lets a patcher that holds an
// older copy fetch only the bytes it lacks. The publisher writes one per large
// file; the patcher rolls the index's weak sums over its old copy, confirms
// each hit with the block's digest, reuses what it finds and fetches the rest
// by range.
//
// The file (all numbers little-endian):
//   header, BLOCK_INDEX_HEADER_SIZE bytes:
//     "DZBLOCKS"  8 bytes
//     version     u32, 1
//     block size  u32, a power of two from 1 KiB to 1 MiB
//     file size   u64
//     digest kind u8: 1 MD5, 2 SHA-256 (what names the file the index is of)
//     zeros       7 bytes
//     digest      32 bytes (an MD5 fills the first 16, zeros after)
//     zeros       up to the header's end
//   one row per block (the last one may be short), BLOCK_ROW_SIZE bytes:
//     weak sum    u32 (rsync's: two 16-bit sums over the block's bytes)
//     strong      the first 16 bytes of the block's SHA-256

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/digest.h"

namespace dorazo {

inline constexpr std::size_t BLOCK_INDEX_HEADER_SIZE = 128;
inline constexpr std::size_t BLOCK_ROW_SIZE = 20;
inline constexpr std::size_t BLOCK_STRONG_SIZE = 16;
// 16 KiB blocks: 4 KiB ones spend a third of the bytes saved on the index,
// 64 KiB ones waste a whole block at each edge of a change (measured on an
// archive of separately compressed entries with a few of them changed).
inline constexpr std::uint32_t BLOCK_SIZE = 16 * 1024;
// Files from this size on get an index: below it the index and the extra
// requests save too little to be worth a published file.
inline constexpr std::uint64_t BLOCK_INDEX_MIN_FILE_SIZE = std::uint64_t{4} * 1024 * 1024;

// The server's folder of block indexes: a top folder no listed path may use.
// Each index is named by the digest of the file it is of, so it never
// changes at its address and caches may keep it for ever.
inline constexpr std::string_view BLOCK_INDEX_FOLDER = ".dorazo-blocks";

// The path of a file's index below the server's folder, "/"-separated: by
// the file's SHA-256 (lowercase, for builds with the operator's key, whose
// statement pins the index), or by its MD5 ("md5-" and uppercase, for builds
// without, which know only the file list).
[[nodiscard]] std::string block_index_path(DigestAlgorithm kind, std::string_view file_digest);

// An index that is not one, or not the one expected.
class BlockIndexError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct BlockRow {
    std::uint32_t weak = 0;
    std::array<unsigned char, BLOCK_STRONG_SIZE> strong{};
    friend bool operator==(const BlockRow&, const BlockRow&) = default;
};

struct BlockIndex {
    std::uint32_t block_size = BLOCK_SIZE;
    std::uint64_t file_size = 0;
    DigestAlgorithm digest_kind = DigestAlgorithm::sha256;
    // The digest of the whole file as the lists give it: lowercase hex for
    // SHA-256, uppercase for MD5.
    std::string file_digest;
    std::vector<BlockRow> rows;
    friend bool operator==(const BlockIndex&, const BlockIndex&) = default;

    // Where block `block` starts in the file and how long it is.
    [[nodiscard]] std::uint64_t block_start(std::size_t block) const { return std::uint64_t{block} * block_size; }
    [[nodiscard]] std::size_t block_length(std::size_t block) const;
};

// The number of blocks a file of `file_size` bytes has.
[[nodiscard]] std::size_t block_count(std::uint64_t file_size, std::uint32_t block_size);

// The weak sum of `bytes` (rsync's rolling checksum).
[[nodiscard]] std::uint32_t weak_sum(std::string_view bytes);
// The row of one block.
[[nodiscard]] BlockRow block_row(std::string_view bytes);

// The index's rows for the file at `path`, read once in blocks (memory
// flat); the caller fills in the digest. Throws std::system_error or
// std::runtime_error when the file cannot be read.
[[nodiscard]] BlockIndex index_file(const std::filesystem::path& path, std::uint32_t block_size = BLOCK_SIZE);

// The index's bytes as published.
[[nodiscard]] std::string block_index_bytes(const BlockIndex& index);

// The length of the published bytes of an index of a file of `file_size` bytes.
[[nodiscard]] std::uint64_t block_index_length(std::uint64_t file_size, std::uint32_t block_size = BLOCK_SIZE);

// Reads published index bytes. Throws BlockIndexError saying what is wrong:
// too short, another magic or version, a block size out of range, rows that
// do not match the file size, reserved bytes that are not zero, a digest of
// the wrong form.
[[nodiscard]] BlockIndex parse_block_index(std::string_view bytes);

// Scans `old_file` once, streamed (memory: the index and two blocks'
// worth of buffer), rolling the weak sum byte by byte and confirming each
// hit with the block's digest; every block of the index it holds somewhere,
// at any offset, is handed to `found` once with its bytes (`block`, bytes).
// Blocks with equal rows are all handed over on the first hit. `stop`, asked
// now and then, ends the scan early when it returns true. Returns how many
// blocks were found. Throws std::system_error or std::runtime_error when the
// file cannot be read, and what `found` throws.
std::size_t find_blocks(const std::filesystem::path& old_file, const BlockIndex& index,
                        const std::function<void(std::size_t block, std::string_view bytes)>& found,
                        const std::function<bool()>& stop = {});

}  // namespace dorazo
