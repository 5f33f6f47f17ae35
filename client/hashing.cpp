#include "client/hashing.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

#include "app/constants.h"
#include "app/log.h"
#include "app/md5.h"
#include "app/platform.h"

namespace dorazo {

namespace {

// One read fetches many pieces: a 4096-byte read call per piece costs more in
// the kernel than the digest itself. But the block must stay in the core's
// second-level cache while the digest reads it back: with a 256 KiB block and
// two hashing threads the kernel's copy into it took four times the system
// time and the comparison a quarter more wall time than with 64 KiB.
constexpr std::size_t READ_BLOCK = std::size_t{64} * 1024;

std::string error_text(const char* fallback) { return errno != 0 ? std::strerror(errno) : fallback; }

}  // namespace

FileHash hash_file(const std::filesystem::path& path) {
    std::vector<char> block;
    return hash_file(path, block);
}

FileHash hash_file(const std::filesystem::path& path, std::vector<char>& block, const std::function<bool()>& stop) {
    if (block.size() < READ_BLOCK) {
        block.resize(READ_BLOCK);
    }
    std::ifstream file;
    // Unbuffered: large reads go straight from the file into `block`.
    file.rdbuf()->pubsetbuf(nullptr, 0);
    errno = 0;
    // std::filesystem::path opens with the wide name on Windows.
    file.open(path, std::ios::binary);
    if (!file.is_open()) {
        return {std::nullopt, error_text("cannot open the file")};
    }
    Md5 md5;
    while (true) {
        // Between reads of a quarter megabyte: a large file does not hold a
        // cancellation for the whole of its reading.
        if (stop && stop()) {
            return {std::nullopt, "stopped"};
        }
        errno = 0;
        file.read(block.data(), static_cast<std::streamsize>(block.size()));
        const auto got = static_cast<std::size_t>(file.gcount());
        for (std::size_t offset = 0; offset < got; offset += CHUNK_SIZE) {
            md5.update(block.data() + offset, std::min<std::size_t>(CHUNK_SIZE, got - offset));
        }
        if (file.bad() || (file.fail() && !file.eof())) {
            return {std::nullopt, error_text("read error")};
        }
        if (file.eof() || got == 0) {
            break;
        }
    }
    return {md5.final_hex_upper(), {}};
}

std::optional<std::string> log_file_hash(const std::filesystem::path& file_path, const FileHash& result) {
    if (!result.digest) {
        logger().error("Failed to compute hash for {}: {}", from_fs_path(file_path), result.error);
        return std::nullopt;
    }
    logger().debug("Computed hash for {}: {}", from_fs_path(file_path), *result.digest);
    return result.digest;
}

std::optional<std::string> compute_file_hash(const std::filesystem::path& file_path) {
    FileHash result;
    try {
        result = hash_file(file_path);
    } catch (const std::exception& error) {
        result = {std::nullopt, error.what()};
    }
    return log_file_hash(file_path, result);
}

}  // namespace dorazo
