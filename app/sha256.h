#pragma once
// SHA-256 (FIPS 180-4) behind one small class, as MD5 is: OpenSSL EVP here,
// CNG on Windows. The release statement names every published file by it.

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace dorazo {

inline constexpr std::size_t SHA256_SIZE = 32;

class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    // The digest; ends the computation.
    [[nodiscard]] std::array<unsigned char, SHA256_SIZE> final_bytes();
    // The digest as 64 lowercase hexadecimal digits; ends the computation.
    [[nodiscard]] std::string final_hex();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The digest of a whole buffer, lowercase hex.
[[nodiscard]] std::string sha256_hex(std::string_view bytes);

}  // namespace dorazo
