#pragma once
// SHA-256 (FIPS 180-4) behind one small class, as MD5 is, on the system's
// hash back-end (app/digest.h). The release statement names every published
// file by it.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "app/digest.h"

namespace dorazo {

inline constexpr std::size_t SHA256_SIZE = digest_size(DigestAlgorithm::sha256);

class Sha256 {
public:
    void update(const void* data, std::size_t size) { digest_.update(data, size); }
    // The digest; ends the computation.
    [[nodiscard]] std::array<unsigned char, SHA256_SIZE> final_bytes();
    // The digest as 64 lowercase hexadecimal digits; ends the computation.
    [[nodiscard]] std::string final_hex();

private:
    Digest digest_{DigestAlgorithm::sha256};
};

// The digest of a whole buffer, lowercase hex.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace dorazo
