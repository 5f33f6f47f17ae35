/*
 * Implements SignatureVerifier and SigningKey on Windows CNG over one shared ECDSA P-256 provider.
 * Public keys enter and leave as the raw point, converted to and from CNG's public key blob.
 * Sha256 makes the digest, and only the 32-byte hash goes to CNG to sign or verify. Signatures are
 * the raw 64 bytes, r then s. PEM private keys are refused, and each CNG failure throws with its
 * status.
 */
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/cng_win32.h"
#include "app/sha256.h"
#include "app/signature.h"

namespace dorazo {

namespace {

constexpr std::size_t COORDINATE_SIZE = 32;
constexpr std::size_t SIGNATURE_SIZE = 2 * COORDINATE_SIZE;

// Appends the status to the message as eight upper-case hex digits.
[[noreturn]] void fail(std::string_view what, NTSTATUS status) {
    throw std::runtime_error(fmt::format("{} (status 0x{:08X})", what, static_cast<unsigned long>(status)));
}

BCRYPT_ALG_HANDLE provider(const wchar_t* algorithm) {
    BCRYPT_ALG_HANDLE handle = nullptr;
    const NTSTATUS status = BCryptOpenAlgorithmProvider(&handle, algorithm, nullptr, 0);
    if (!succeeded(status)) {
        fail("cannot open a CNG provider", status);
    }
    return handle;
}

// One handle for the process: opening a provider is costly, and CNG allows
// sharing it between threads.
BCRYPT_ALG_HANDLE ecdsa_provider() {
    // A function-local static is initialised once, even across threads. If provider() throws, the
    // next call tries again.
    static const BCRYPT_ALG_HANDLE handle = provider(BCRYPT_ECDSA_P256_ALGORITHM);
    return handle;
}

// Owns one CNG key handle and destroys it when one is set. It cannot be copied, so two owners
// never destroy the same handle.
struct Key {
    BCRYPT_KEY_HANDLE handle = nullptr;
    Key() = default;
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() {
        if (handle != nullptr) {
            BCryptDestroyKey(handle);
        }
    }
};

// CNG takes X and Y after a header: the point without its leading 0x04.
void import_public_key(Key& key, std::string_view point) {
    require_uncompressed_point(point);
    const std::string_view coordinates = point.substr(1);
    // The blob is the header followed by X and Y, that is header size plus 64 bytes. The header's
    // key length is 32, the size of one coordinate.
    std::vector<unsigned char> blob(sizeof(BCRYPT_ECCKEY_BLOB) + coordinates.size());
    BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, static_cast<ULONG>(COORDINATE_SIZE)};
    std::memcpy(blob.data(), &header, sizeof header);
    std::memcpy(blob.data() + sizeof header, coordinates.data(), coordinates.size());
    // Any import failure is reported as a point off the curve, together with the status.
    const NTSTATUS status = BCryptImportKeyPair(ecdsa_provider(), nullptr, BCRYPT_ECCPUBLIC_BLOB, &key.handle,
                                                blob.data(), static_cast<ULONG>(blob.size()), 0);
    if (!succeeded(status)) {
        fail("the public key is not a point of the P-256 curve", status);
    }
}

}  // namespace

struct SignatureVerifier::State {
    Key key;
    Sha256 hash;
};

SignatureVerifier::SignatureVerifier(std::string_view public_key_point) : state_(std::make_unique<State>()) {
    import_public_key(state_->key, public_key_point);
}

SignatureVerifier::~SignatureVerifier() = default;

void SignatureVerifier::update(std::string_view bytes) { state_->hash.update(bytes.data(), bytes.size()); }

bool SignatureVerifier::verify(std::string_view signature) {
    // The hash is finished before the length test, so the computation ends even when the signature
    // is refused for its size.
    auto digest = state_->hash.final_bytes();
    if (signature.size() != SIGNATURE_SIZE) {
        return false;
    }
    // The signature is copied because BCryptVerifySignature takes a non-const pointer. Only status
    // 0 counts as valid; every failure status gives false.
    std::string copy(signature);
    const NTSTATUS status =
        BCryptVerifySignature(state_->key.handle, nullptr, digest.data(), SHA256_SIZE,
                              reinterpret_cast<unsigned char*>(copy.data()), static_cast<ULONG>(copy.size()), 0);
    return status == 0;
}

struct SigningKey::State {
    Key key;
};

SigningKey::SigningKey(std::unique_ptr<State> state) : state_(std::move(state)) {}
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

SigningKey SigningKey::generate() {
    auto state = std::make_unique<State>();
    // CNG needs BCryptFinalizeKeyPair before a generated key can be used. It runs only if
    // generation succeeded, and either failure throws.
    NTSTATUS status = BCryptGenerateKeyPair(ecdsa_provider(), &state->key.handle, 256, 0);
    if (succeeded(status)) {
        status = BCryptFinalizeKeyPair(state->key.handle, 0);
    }
    if (!succeeded(status)) {
        fail("cannot make a P-256 key pair", status);
    }
    return SigningKey(std::move(state));
}

// Private keys in PEM form are read and written by the OpenSSL build, where the
// operator's publishing tool signs; Windows only verifies.
SigningKey SigningKey::from_private_key_pem(std::string_view) {
    throw std::runtime_error("reading a private key needs the Linux or macOS build of the publishing tool");
}

std::string SigningKey::private_key_pem() const {
    throw std::runtime_error("writing a private key needs the Linux or macOS build of the publishing tool");
}

std::string SigningKey::public_key() const {
    ULONG size = 0;
    // Asks for the blob size first, then exports into a buffer of that size. Any size other than
    // header plus 64 bytes throws. The 0x04 put in front restores the point form the rest of the
    // program holds.
    NTSTATUS status = BCryptExportKey(state_->key.handle, nullptr, BCRYPT_ECCPUBLIC_BLOB, nullptr, 0, &size, 0);
    std::vector<unsigned char> blob(size);
    if (succeeded(status)) {
        status = BCryptExportKey(state_->key.handle, nullptr, BCRYPT_ECCPUBLIC_BLOB, blob.data(), size, &size, 0);
    }
    if (!succeeded(status) || size != sizeof(BCRYPT_ECCKEY_BLOB) + SIGNATURE_SIZE) {
        fail("cannot export the public key", status);
    }
    return "\x04" + std::string(reinterpret_cast<const char*>(blob.data()) + sizeof(BCRYPT_ECCKEY_BLOB), SIGNATURE_SIZE);
}

std::string SigningKey::sign(std::string_view message) const {
    // CNG signs a precomputed digest, so the message is hashed here. The result is already r then
    // s, 64 bytes.
    Sha256 hash;
    hash.update(message.data(), message.size());
    auto digest = hash.final_bytes();
    std::string signature(SIGNATURE_SIZE, '\0');
    ULONG written = 0;
    const NTSTATUS status =
        BCryptSignHash(state_->key.handle, nullptr, digest.data(), SHA256_SIZE,
                       reinterpret_cast<unsigned char*>(signature.data()), SIGNATURE_SIZE, &written, 0);
    if (!succeeded(status) || written != SIGNATURE_SIZE) {
        fail("cannot sign", status);
    }
    return signature;
}

}  // namespace dorazo
