#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "app/cng_win32.h"
#include "app/digest.h"

namespace dorazo {

namespace {

BCRYPT_ALG_HANDLE open_provider(DigestAlgorithm algorithm) {
    BCRYPT_ALG_HANDLE handle = nullptr;
    const LPCWSTR id = algorithm == DigestAlgorithm::md5 ? BCRYPT_MD5_ALGORITHM : BCRYPT_SHA256_ALGORITHM;
    const NTSTATUS status = BCryptOpenAlgorithmProvider(&handle, id, nullptr, 0);
    if (!succeeded(status)) {
        throw std::runtime_error(fmt::format("cannot open the {} provider (status 0x{:08X})", digest_name(algorithm),
                                             static_cast<unsigned long>(status)));
    }
    return handle;
}

// Opening an algorithm provider is costly; one handle an algorithm serves
// every hash of the process (CNG allows sharing it between threads).
BCRYPT_ALG_HANDLE provider(DigestAlgorithm algorithm) {
    if (algorithm == DigestAlgorithm::md5) {
        static const BCRYPT_ALG_HANDLE md5 = open_provider(DigestAlgorithm::md5);
        return md5;
    }
    static const BCRYPT_ALG_HANDLE sha256 = open_provider(DigestAlgorithm::sha256);
    return sha256;
}

}  // namespace

struct Digest::State {
    DigestAlgorithm algorithm = DigestAlgorithm::md5;
    BCRYPT_HASH_HANDLE hash = nullptr;
    ~State() {
        if (hash != nullptr) {
            BCryptDestroyHash(hash);
        }
    }
};

Digest::Digest(DigestAlgorithm algorithm) : state_(std::make_unique<State>()) {
    state_->algorithm = algorithm;
    // No object buffer given: CNG allocates and frees the hash state itself.
    const NTSTATUS status = BCryptCreateHash(provider(algorithm), &state_->hash, nullptr, 0, nullptr, 0, 0);
    if (!succeeded(status)) {
        throw std::runtime_error(fmt::format("cannot start computing {} (status 0x{:08X})", digest_name(algorithm),
                                             static_cast<unsigned long>(status)));
    }
}

Digest::~Digest() = default;

void Digest::update(const void* data, std::size_t size) {
    // BCryptHashData takes a ULONG length; feed larger buffers in pieces. The
    // function does not write through the pointer despite its signature.
    auto* bytes = static_cast<unsigned char*>(const_cast<void*>(data));
    while (size > 0) {
        const auto piece = static_cast<ULONG>(std::min<std::size_t>(size, 1UL << 30));
        if (!succeeded(BCryptHashData(state_->hash, bytes, piece, 0))) {
            throw std::runtime_error(fmt::format("{} update failed", digest_name(state_->algorithm)));
        }
        bytes += piece;
        size -= piece;
    }
}

void Digest::finish(std::span<unsigned char> out) {
    if (out.size() != digest_size(state_->algorithm) ||
        !succeeded(BCryptFinishHash(state_->hash, out.data(), static_cast<ULONG>(out.size()), 0))) {
        throw std::runtime_error(fmt::format("{} final failed", digest_name(state_->algorithm)));
    }
}

}  // namespace dorazo
