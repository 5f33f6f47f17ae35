#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace dorazo {

// What hashing one file gave: the digest, or why there is none.
struct FileHash {
    std::optional<std::string> digest;  // 32 uppercase hex digits
    std::string error;                  // set when digest is empty
};

// MD5 of a file read in 4096-byte pieces, as 32 uppercase hex digits, without
// logging: the parallel verification logs each result in list order on its
// consumer's thread. `stop` is asked between reads; when it answers true the
// hashing ends without a digest. Any thread. `block` is the read buffer, sized
// here on first use: a thread that hashes many files passes the same one, since
// fresh memory for every small file costs more than its hashing. (Not a
// thread_local: with mingw-w64 a thread-local object's destructor runs after
// its storage is freed, and writes into the heap as the thread ends.)
[[nodiscard]] FileHash hash_file(const std::filesystem::path& path, std::vector<char>& block,
                                 const std::function<bool()>& stop = {});
// The same with a buffer of its own, for a single file.
[[nodiscard]] FileHash hash_file(const std::filesystem::path& path);

// MD5 of a file read in 4096-byte pieces, as 32 uppercase hex digits; no
// value (and an ERROR record) when the file cannot be opened or read.
[[nodiscard]] std::optional<std::string> compute_file_hash(const std::filesystem::path& file_path);

// Logs what hash_file gave for `file_path` as compute_file_hash does (a
// DEBUG record with the digest, or the ERROR record) and returns the digest.
std::optional<std::string> log_file_hash(const std::filesystem::path& file_path, const FileHash& result);

}  // namespace dorazo
