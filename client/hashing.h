#pragma once

#include <optional>
#include <string>

namespace dorazo {

// MD5 of a file read in 4096-byte pieces, as 32 uppercase hex digits; no
// value (and an ERROR record) when the file cannot be opened or read.
[[nodiscard]] std::optional<std::string> compute_file_hash(const std::string& file_path);

}  // namespace dorazo
