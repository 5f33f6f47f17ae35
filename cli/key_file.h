#pragma once
// The operator's private key file as the signing commands take it: kept like
// an ssh key, readable and writable by its owner only, and owned by the user
// who signs. The rule is a pure function of the file's mode and owner, so both
// platforms' flavours are tested anywhere; key_file_posix.cpp and
// key_file_win32.cpp read the file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/platform.h"

namespace dorazo::cli {

// What the file system says of a key file and who asks.
struct KeyFileFacts {
    std::uint32_t mode = 0;   // permission bits (st_mode & 07777)
    std::uint32_t owner = 0;  // the file's owner (uid)
    std::uint32_t user = 0;   // the user signing (effective uid)
};

// Why the key file `shown` may not sign, naming the fix; nullopt when it may.
// On POSIX a key that its group or others may read, write or run (any bit of
// 077) is refused, and so is a key owned by another user. Windows has no such
// bits: its keys are not checked here.
[[nodiscard]] std::optional<std::string> key_file_refusal(Platform platform, std::string_view shown,
                                                          const KeyFileFacts& facts);

// The PEM text of the private key at `path`, after key_file_refusal() let it
// sign (the facts come from the very file read). Throws std::runtime_error
// with the refusal, or when the file cannot be read.
[[nodiscard]] std::string read_private_key_file(const std::filesystem::path& path);

}  // namespace dorazo::cli
