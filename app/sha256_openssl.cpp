/*
 * Backs Sha256 with an OpenSSL EVP digest context. The constructor starts it, update feeds bytes
 * and final_bytes ends it, and each failing OpenSSL call throws std::runtime_error.
 */
#include <openssl/evp.h>

#include <stdexcept>

#include "app/sha256.h"

namespace dorazo {

struct Sha256::State {
    EVP_MD_CTX* context = nullptr;
    ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) != 1) {
        throw std::runtime_error("cannot start a SHA-256 computation");
    }
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(state_->context, data, size) != 1) {
        throw std::runtime_error("SHA-256 update failed");
    }
}

std::array<unsigned char, SHA256_SIZE> Sha256::final_bytes() {
    std::array<unsigned char, SHA256_SIZE> digest{};
    unsigned int length = 0;
    // The reported length is checked too, so a digest shorter than the array never comes back with
    // zero bytes at its end.
    if (EVP_DigestFinal_ex(state_->context, digest.data(), &length) != 1 || length != SHA256_SIZE) {
        throw std::runtime_error("SHA-256 final failed");
    }
    return digest;
}

}  // namespace dorazo
