/*
 * Implements Digest with an OpenSSL EVP context: the constructor binds it to MD5 or SHA-256,
 * update feeds bytes in, and finish writes the result into the caller's buffer.
 */
#include <openssl/evp.h>

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "app/digest.h"

namespace dorazo {

struct Digest::State {
    DigestAlgorithm algorithm = DigestAlgorithm::md5;
    EVP_MD_CTX* context = nullptr;
    ~State() { EVP_MD_CTX_free(context); }
};

Digest::Digest(DigestAlgorithm algorithm) : state_(std::make_unique<State>()) {
    state_->algorithm = algorithm;
    state_->context = EVP_MD_CTX_new();
    const EVP_MD* method = algorithm == DigestAlgorithm::md5 ? EVP_md5() : EVP_sha256();
    // If this throws, the already built state_ is destroyed, and its destructor frees any context
    // that was allocated.
    if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, method, nullptr) != 1) {
        throw std::runtime_error(fmt::format("cannot start computing {}", digest_name(algorithm)));
    }
}

Digest::~Digest() = default;

void Digest::update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(state_->context, data, size) != 1) {
        throw std::runtime_error(fmt::format("{} update failed", digest_name(state_->algorithm)));
    }
}

void Digest::finish(std::span<unsigned char> out) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The digest goes into a buffer of the largest size first; a mismatched out, such as 16 bytes
    // for SHA-256's 32, throws instead of copying.
    if (EVP_DigestFinal_ex(state_->context, digest, &length) != 1 || length != out.size()) {
        throw std::runtime_error(fmt::format("{} final failed", digest_name(state_->algorithm)));
    }
    std::copy_n(digest, length, out.begin());
}

}  // namespace dorazo
