#pragma once
// One hash computation on the system's back-end: OpenSSL EVP here
// (digest_openssl.cpp), CNG on Windows (digest_cng.cpp). Md5 and Sha256 are
// made of it, so a back-end is written once for every algorithm.

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

namespace dorazo {

enum class DigestAlgorithm { md5, sha256 };

// The size of the algorithm's digest in bytes.
[[nodiscard]] constexpr std::size_t digest_size(DigestAlgorithm algorithm) {
    return algorithm == DigestAlgorithm::md5 ? 16 : 32;
}

// The algorithm's name, for messages.
[[nodiscard]] constexpr std::string_view digest_name(DigestAlgorithm algorithm) {
    return algorithm == DigestAlgorithm::md5 ? "MD5" : "SHA-256";
}

// Failures throw std::runtime_error. Not thread-safe; one message per object.
class Digest {
public:
    explicit Digest(DigestAlgorithm algorithm);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;

    void update(const void* data, std::size_t size);
    // Writes the digest to `out`, which holds digest_size() bytes; ends the
    // computation.
    void finish(std::span<unsigned char> out);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace dorazo
