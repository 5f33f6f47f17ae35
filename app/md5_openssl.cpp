/*
 * Computes MD5 through OpenSSL's EVP interface. The constructor creates and initializes a context
 * held in State, update feeds bytes into it, and final_hex_upper finishes the context and writes
 * each digest byte as two uppercase hex digits.
 */
#include <openssl/evp.h>

#include <stdexcept>
#include <string_view>

#include "app/md5.h"

namespace dorazo {

struct Md5::State {
    EVP_MD_CTX* context = nullptr;
    // EVP_MD_CTX_free ignores null, so a State whose context was never created still destructs
    // without harm.
    ~State() { EVP_MD_CTX_free(context); }
};

Md5::Md5() : state_(std::make_unique<State>()) {
    state_->context = EVP_MD_CTX_new();
    if (state_->context == nullptr || EVP_DigestInit_ex(state_->context, EVP_md5(), nullptr) != 1) {
        throw std::runtime_error("cannot start an MD5 computation");
    }
}

Md5::~Md5() = default;

void Md5::update(const void* data, std::size_t size) {
    if (EVP_DigestUpdate(state_->context, data, size) != 1) {
        throw std::runtime_error("MD5 update failed");
    }
}

std::string Md5::final_hex_upper() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->context, digest, &length) != 1) {
        throw std::runtime_error("MD5 final failed");
    }
    static constexpr char hex[] = "0123456789ABCDEF";
    // For MD5 length is 16, so text has 32 characters; byte 0xA7 becomes 'A' from its high nibble
    // and '7' from its low one.
    std::string text(static_cast<std::size_t>(length) * 2, '0');
    for (unsigned int i = 0; i < length; ++i) {
        text[2 * i] = hex[digest[i] >> 4];
        text[2 * i + 1] = hex[digest[i] & 0x0F];
    }
    return text;
}

}  // namespace dorazo
