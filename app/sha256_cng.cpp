#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "app/sha256.h"

namespace dorazo {

namespace {

bool succeeded(NTSTATUS status) { return status >= 0; }

// Opening the algorithm provider is costly; one handle serves every hash of the
// process (CNG allows sharing it between threads).
BCRYPT_ALG_HANDLE sha256_provider() {
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        const NTSTATUS status = BCryptOpenAlgorithmProvider(&handle, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
        if (!succeeded(status)) {
            throw std::runtime_error(fmt::format("cannot open the SHA-256 provider (status 0x{:08X})",
                                                 static_cast<unsigned long>(status)));
        }
        return handle;
    }();
    return provider;
}

}  // namespace

struct Sha256::State {
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~State() {
        if (hash != nullptr) {
            BCryptDestroyHash(hash);
        }
    }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
    // No object buffer given: CNG allocates and frees the hash state itself.
    const NTSTATUS status = BCryptCreateHash(sha256_provider(), &state_->hash, nullptr, 0, nullptr, 0, 0);
    if (!succeeded(status)) {
        throw std::runtime_error(fmt::format("cannot start a SHA-256 computation (status 0x{:08X})",
                                             static_cast<unsigned long>(status)));
    }
}

Sha256::~Sha256() = default;

void Sha256::update(const void* data, std::size_t size) {
    // BCryptHashData takes a ULONG length; feed larger buffers in pieces. The
    // function does not write through the pointer despite its signature.
    auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
    while (size > 0) {
        const auto piece = static_cast<ULONG>(std::min<std::size_t>(size, 1UL << 30));
        if (!succeeded(BCryptHashData(state_->hash, bytes, piece, 0))) {
            throw std::runtime_error("SHA-256 update failed");
        }
        bytes += piece;
        size -= piece;
    }
}

std::array<unsigned char, SHA256_SIZE> Sha256::final_bytes() {
    std::array<unsigned char, SHA256_SIZE> digest{};
    if (!succeeded(BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0))) {
        throw std::runtime_error("SHA-256 final failed");
    }
    return digest;
}

}  // namespace dorazo
