#pragma once
// The reference hash table of the client: relative path (folder separator: two
// backslashes, as stored) and lowercase MD5 digest of every client file, in
// the order of a top-down walk of the client folder. Built into the program
// from assets/initial_hashes.csv.

#include <span>
#include <string_view>

namespace dorazo {

struct InitialHash {
    std::string_view path;
    std::string_view md5;
};

[[nodiscard]] std::span<const InitialHash> initial_hashes();

}  // namespace dorazo
