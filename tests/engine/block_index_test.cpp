// The block index: its published form, read back strictly, and the scan
// that finds a new file's blocks in an old copy at any offset.
#include "app/block_index.h"

#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/md5.h"
#include "app/sha256.h"
#include "tests/support/test_support.h"

namespace dorazo {
namespace {

namespace fs = std::filesystem;
using test::write_file;

// A small block size keeps multi-block test files to a few KiB. Only the large-scan test uses
// BLOCK_SIZE, since it must outrun the scan's buffer.
constexpr std::uint32_t SMALL_BLOCK = 1024;

// The seeded mt19937 makes each buffer the same on every run, so a failing case reproduces. Only
// the low 8 bits of each draw are kept.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(generator() & 0xFF);
    }
    return bytes;
}

class BlockIndexTest : public test::SandboxedTest {
protected:
    // file_digest is set here from the bytes, so each index carries the SHA-256 of exactly what
    // was indexed.
    BlockIndex index_of(const std::string& bytes, std::uint32_t block_size = SMALL_BLOCK) {
        const fs::path path = sandbox() / "indexed";
        write_file(path, bytes);
        BlockIndex index = index_file(path, block_size);
        index.file_digest = sha256_hex(bytes);
        return index;
    }
    // The blocks find_blocks finds in `old_bytes`, each checked to be the new file's bytes.
    std::set<std::size_t> found_in(const std::string& old_bytes, const std::string& new_bytes) {
        const BlockIndex index = index_of(new_bytes);
        const fs::path old_path = sandbox() / "old";
        write_file(old_path, old_bytes);
        std::set<std::size_t> found;
        // Each block must be handed over once, holding the new file's bytes at
        // block_start/block_length. The count find_blocks returns must equal the number of
        // distinct blocks seen.
        const std::size_t count = find_blocks(old_path, index, [&](std::size_t block, std::string_view bytes) {
            EXPECT_TRUE(found.insert(block).second) << "block " << block << " handed over twice";
            EXPECT_EQ(bytes, std::string_view(new_bytes).substr(index.block_start(block), index.block_length(block)))
                << "block " << block;
        });
        EXPECT_EQ(count, found.size());
        return found;
    }
};

// Half-open: range(1, 9) means blocks 1 to 8.
std::set<std::size_t> range(std::size_t first, std::size_t past) {
    std::set<std::size_t> blocks;
    for (std::size_t i = first; i < past; ++i) {
        blocks.insert(i);
    }
    return blocks;
}

TEST_F(BlockIndexTest, published_bytes_read_back_as_the_same_index_for_either_digest) {
    // Sizes 0, 1, exactly one block, and 5000 bytes (five blocks, the last of 904 bytes) cover the
    // empty, short and exact edges.
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{SMALL_BLOCK}, std::size_t{5000}}) {
        const std::string bytes = random_bytes(size, 7);
        BlockIndex index = index_of(bytes);
        EXPECT_EQ(index.rows.size(), block_count(size, SMALL_BLOCK));
        EXPECT_EQ(index.file_size, size);
        // SHA-256 runs first. The MD5 pass then changes digest_kind and file_digest on the same
        // index, so the loop order matters.
        for (const bool md5 : {false, true}) {
            if (md5) {
                index.digest_kind = DigestAlgorithm::md5;
                index.file_digest = md5_hex_upper(bytes);
            }
            const std::string published = block_index_bytes(index);
            EXPECT_EQ(published.size(), block_index_length(size, SMALL_BLOCK));
            EXPECT_EQ(parse_block_index(published), index) << size << (md5 ? " md5" : " sha256");
        }
    }
}

// 2 * 1024 + 10 bytes give three rows, the third covering 10 bytes. For the weak sum of
// \x01\x02\x03: a = 6 and b = 3 + 4 + 3 = 10, giving 6 | 10 << 16.
TEST_F(BlockIndexTest, rows_are_the_weak_sum_and_digest_of_each_block_the_last_one_short) {
    const std::string bytes = random_bytes(2 * SMALL_BLOCK + 10, 3);
    const BlockIndex index = index_of(bytes);
    ASSERT_EQ(index.rows.size(), 3u);
    for (std::size_t block = 0; block < 3; ++block) {
        const std::string piece = bytes.substr(block * SMALL_BLOCK, SMALL_BLOCK);
        EXPECT_EQ(index.rows[block], block_row(piece)) << block;
        const std::string sha = sha256_hex(piece);
        // The first byte of each row's strong digest equals the first hex pair of the block's
        // SHA-256.
        EXPECT_EQ(index.rows[block].strong[0], std::stoi(sha.substr(0, 2), nullptr, 16)) << block;
    }
    EXPECT_EQ(index.block_length(2), 10u);
    // rsync's weak sum: a = sum of bytes, b = sum of (n - i) * byte, 16 bits each.
    EXPECT_EQ(weak_sum("\x01\x02\x03"), (1u + 2 + 3) | ((3u * 1 + 2 * 2 + 1 * 3) << 16));
}

// Each case alters the published bytes of a 3000-byte file and names a fragment the error must
// contain. That file has three blocks and 188 published bytes, so one byte short reports 187 and
// 20 extra bytes report 208.
TEST_F(BlockIndexTest, malformed_index_bytes_are_refused_saying_what_is_wrong) {
    const std::string good = block_index_bytes(index_of(random_bytes(3000, 1)));
    const auto with = [&](std::size_t at, std::string_view bytes) {
        std::string changed = good;
        changed.replace(at, bytes.size(), bytes);
        return changed;
    };
    // Fields are patched at fixed offsets: magic at 0, version at 8, block size at 12, file size
    // at 16, digest kind at 24, and reserved bytes from 27 through 127. Numbers are little-endian,
    // so 00 30 00 00 reads as 12288.
    const std::pair<std::string, std::string> cases[] = {
        {"", "header"},
        {good.substr(0, 100), "header"},
        {with(0, "DZBLOCKZ"), "not a block index"},
        {with(8, std::string("\x02\0\0\0", 4)), "version 2"},
        {with(12, std::string("\0\x30\0\0", 4)), "block size 12288"},
        {with(12, std::string("\0\0\0\x01", 4)), "block size"},
        {with(24, std::string("\x03", 1)), "digest kind 3"},
        {with(27, "x"), "reserved"},
        {with(127, "x"), "reserved"},
        {good.substr(0, good.size() - 1), "has 188 bytes; this one has 187"},
        {good + std::string(20, '\0'), "this one has 208"},
        {with(16, std::string("\xff\xff\xff\xff\xff\xff\xff\x7f", 8)), "block index of a"},
    };
    for (const auto& [bytes, fragment] : cases) {
        try {
            (void)parse_block_index(bytes);
            // Accepting any of these is a failure. An exception other than BlockIndexError escapes
            // the catch and fails the test too.
            ADD_FAILURE() << "accepted: " << fragment;
        } catch (const BlockIndexError& error) {
            EXPECT_NE(std::string(error.what()).find(fragment), std::string::npos) << error.what();
        }
    }
}

TEST_F(BlockIndexTest, finds_every_block_the_old_copy_holds_at_whatever_offset_it_moved_to) {
    // a and b are eight blocks each and tail is 300 bytes, so a + tail makes nine blocks with a
    // short last one.
    const std::string a = random_bytes(8 * SMALL_BLOCK, 11);
    const std::string b = random_bytes(8 * SMALL_BLOCK, 12);
    const std::string tail = random_bytes(300, 13);
    struct Case {
        const char* what;
        std::string old_bytes;
        std::string new_bytes;
        std::set<std::size_t> found;
    };
    std::string changed_middle = a;
    changed_middle[3 * SMALL_BLOCK + 17] ^= 0x55;
    std::string repeated = a.substr(0, SMALL_BLOCK);
    repeated += repeated + repeated;
    // With bytes inserted at the front, new block 0 starts with "xyz" and matches nothing, while
    // blocks 1 to 8 lie in the old copy 3 bytes earlier. With a middle removed, the new file is
    // three blocks of a plus eight of b, all of them present in the old copy.
    const std::vector<Case> cases = {
        {"the same file", a + tail, a + tail, range(0, 9)},
        {"bytes inserted at the front", a + tail, "xyz" + a + tail, range(1, 9)},
        {"one byte changed in block 3", a, changed_middle, [] {
             std::set<std::size_t> all = range(0, 8);
             all.erase(3);
             return all;
         }()},
        {"the halves swapped", a + b, b + a, range(0, 16)},
        {"a middle removed", a + b, a.substr(0, 3 * SMALL_BLOCK) + b, range(0, 11)},
        {"nothing in common", a, b, {}},
        {"an empty old copy", "", a, {}},
        {"an old copy shorter than a block", a.substr(0, 100), a, {}},
        {"the short last block kept at the old copy's end", b + tail, a + tail, {8}},
        {"equal blocks all found by one hit", repeated.substr(0, SMALL_BLOCK), repeated, range(0, 3)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::set<std::size_t> found = found_in(c.old_bytes, c.new_bytes);
        EXPECT_EQ(found, c.found);
    }
}

TEST_F(BlockIndexTest, a_scan_of_a_large_old_copy_reads_it_in_pieces_and_can_be_stopped) {
    // 64 blocks of 16 KiB, more than the scan's buffer holds, moved by 5000 bytes.
    const std::string a = random_bytes(64 * BLOCK_SIZE, 21);
    const BlockIndex index = index_of(a, BLOCK_SIZE);
    const fs::path old_path = sandbox() / "old";
    write_file(old_path, random_bytes(5000, 22) + a);
    std::size_t handed = 0;
    EXPECT_EQ(find_blocks(old_path, index, [&](std::size_t, std::string_view) { ++handed; }), 64u);
    EXPECT_EQ(handed, 64u);

    // 3 MiB of unrelated bytes are scanned with a callback that is consulted during the scan and
    // returns true. The test checks that it was asked and that no block was found.
    write_file(old_path, random_bytes(3 * 1024 * 1024, 23));
    bool asked = false;
    EXPECT_EQ(find_blocks(old_path, index, [](std::size_t, std::string_view) {},
                          [&] {
                              asked = true;
                              return true;
                          }),
              0u);
    EXPECT_TRUE(asked);
}

// A missing old copy throws rather than reporting zero blocks.
TEST_F(BlockIndexTest, an_old_copy_that_cannot_be_read_is_an_error) {
    const BlockIndex index = index_of(random_bytes(3000, 1));
    EXPECT_THROW(find_blocks(sandbox() / "missing", index, [](std::size_t, std::string_view) {}), std::exception);
}

}  // namespace
}  // namespace dorazo
