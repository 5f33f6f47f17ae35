#include "app/sha256.h"

namespace dorazo {

std::string Sha256::final_hex() {
    const std::array<unsigned char, SHA256_SIZE> digest = final_bytes();
    static constexpr char hex[] = "0123456789abcdef";
    std::string text(digest.size() * 2, '0');
    for (std::size_t i = 0; i < digest.size(); ++i) {
        text[2 * i] = hex[digest[i] >> 4];
        text[2 * i + 1] = hex[digest[i] & 0x0F];
    }
    return text;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 sha256;
    sha256.update(bytes.data(), bytes.size());
    return sha256.final_hex();
}

}  // namespace dorazo
