/*
 * Finishes a Sha256 on its digest back-end into a fixed-size array or lowercase hex, and hashes a
 * whole buffer in one call.
 */
#include "app/sha256.h"

#include "app/text.h"

namespace dorazo {

std::array<unsigned char, SHA256_SIZE> Sha256::final_bytes() {
    std::array<unsigned char, SHA256_SIZE> digest{};
    digest_.finish(digest);
    return digest;
}

std::string Sha256::final_hex() { return hex_digits(final_bytes(), LetterCase::lower); }

std::string sha256_hex(std::string_view bytes) {
    Sha256 sha256;
    sha256.update(bytes.data(), bytes.size());
    return sha256.final_hex();
}

}  // namespace dorazo
