#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "app/md5.h"

namespace dorazo {

namespace {

bool succeeded(NTSTATUS status) { return status >= 0; }

// Opening the algorithm provider is costly; one handle serves every hash of the
// process (CNG allows sharing it between threads).
BCRYPT_ALG_HANDLE md5_provider() {
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        const NTSTATUS status = BCryptOpenAlgorithmProvider(&handle, BCRYPT_MD5_ALGORITHM, nullptr, 0);
        if (!succeeded(status)) {
            throw std::runtime_error(fmt::format("cannot open the MD5 provider (status 0x{:08X})",
                                                 static_cast<unsigned long>(status)));
        }
        return handle;
    }();
    return provider;
}

}  // namespace

struct Md5::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~State() {
        if (hash != nullptr) {
            BCryptDestroyHash(hash);
        }
    }
};

Md5::Md5() : state_(std::make_unique<State>()) {
    // No object buffer given: CNG allocates and frees the hash state itself.
    const NTSTATUS status = BCryptCreateHash(md5_provider(), &state_->hash, nullptr, 0, nullptr, 0, 0);
    if (!succeeded(status)) {
        throw std::runtime_error(fmt::format("cannot start an MD5 computation (status 0x{:08X})",
                                             static_cast<unsigned long>(status)));
    }
}

Md5::~Md5() = default;

void Md5::update(const void* data, std::size_t size) {
    // BCryptHashData takes a ULONG length; feed larger buffers in pieces. The
    // function does not write through the pointer despite its signature.
    auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
    while (size > 0) {
        const auto piece = static_cast<ULONG>(std::min<std::size_t>(size, 1UL << 30));
        if (!succeeded(BCryptHashData(state_->hash, bytes, piece, 0))) {
            throw std::runtime_error("MD5 update failed");
        }
        bytes += piece;
        size -= piece;
    }
}

std::string Md5::final_hex_upper() {
    unsigned char digest[16];
    if (!succeeded(BCryptFinishHash(state_->hash, digest, sizeof digest, 0))) {
        throw std::runtime_error("MD5 final failed");
    }
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text(sizeof digest * 2, '0');
    for (std::size_t i = 0; i < sizeof digest; ++i) {
        text[2 * i] = hex[digest[i] >> 4];
        text[2 * i + 1] = hex[digest[i] & 0x0F];
    }
    return text;
}

}  // namespace dorazo
