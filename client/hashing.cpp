#include "client/hashing.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "app/constants.h"
#include "app/log.h"
#include "app/md5.h"
#include "app/platform.h"

namespace dorazo {

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

FileHandle open_for_reading(const std::string& path) {
#ifdef _WIN32
    return FileHandle(_wfopen(to_fs_path(path).c_str(), L"rb"));
#else
    return FileHandle(std::fopen(path.c_str(), "rb"));
#endif
}

}  // namespace

std::optional<std::string> compute_file_hash(const std::string& file_path) {
    try {
        errno = 0;
        FileHandle file = open_for_reading(file_path);
        if (!file) {
            throw std::runtime_error(errno != 0 ? std::strerror(errno) : "cannot open the file");
        }
        // The stream reads ahead in large blocks; the digest is fed in CHUNK_SIZE pieces. The
        // read-ahead buffer is kept per thread: fresh memory for every small file costs more than its hashing.
        thread_local std::vector<char> stream_buffer(std::size_t{1} << 20);
        std::setvbuf(file.get(), stream_buffer.data(), _IOFBF, stream_buffer.size());
        Md5 md5;
        char chunk[CHUNK_SIZE];
        while (true) {
            const std::size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
            if (got > 0) {
                md5.update(chunk, got);
            }
            if (got < sizeof chunk) {
                if (std::ferror(file.get()) != 0) {
                    throw std::runtime_error(errno != 0 ? std::strerror(errno) : "read error");
                }
                break;
            }
        }
        std::string digest = md5.final_hex_upper();
        logger().debug("Computed hash for {}: {}", file_path, digest);
        return digest;
    } catch (const std::exception& error) {
        logger().error("Failed to compute hash for {}: {}", file_path, error.what());
        return std::nullopt;
    }
}

}  // namespace dorazo
