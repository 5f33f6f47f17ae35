#include <windows.h>
#include <bcrypt.h>
#include <wincrypt.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/signature.h"

namespace dorazo {

namespace {

constexpr std::size_t COORDINATE_SIZE = 32;
constexpr std::size_t SIGNATURE_SIZE = 2 * COORDINATE_SIZE;
constexpr ULONG SHA256_SIZE = 32;

// A P-256 SubjectPublicKeyInfo with an uncompressed point is these bytes
// followed by X and Y: SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 },
// BIT STRING { 04 X Y } }. Every key this program makes or accepts has it.
constexpr std::array<unsigned char, 27> P256_SPKI_PREFIX = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06,
    0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};

bool succeeded(NTSTATUS status) { return status >= 0; }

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

// One handle each for the process: opening a provider is costly, and CNG
// allows sharing it between threads.
BCRYPT_ALG_HANDLE ecdsa_provider() {
    static const BCRYPT_ALG_HANDLE handle = provider(BCRYPT_ECDSA_P256_ALGORITHM);
    return handle;
}
BCRYPT_ALG_HANDLE sha256_provider() {
    static const BCRYPT_ALG_HANDLE handle = provider(BCRYPT_SHA256_ALGORITHM);
    return handle;
}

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

// X and Y (64 bytes) of a PEM "PUBLIC KEY" block of the P-256 curve.
std::string public_point_from_pem(std::string_view pem) {
    DWORD size = 0;
    if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                              nullptr, nullptr)) {
        throw std::runtime_error("the list public key is not a PEM block");
    }
    std::vector<unsigned char> der(size);
    if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                              nullptr, nullptr)) {
        throw std::runtime_error("the list public key is not a PEM block");
    }
    der.resize(size);
    if (der.size() != P256_SPKI_PREFIX.size() + SIGNATURE_SIZE ||
        !std::equal(P256_SPKI_PREFIX.begin(), P256_SPKI_PREFIX.end(), der.begin())) {
        throw std::runtime_error("the list public key is not an ECDSA P-256 key");
    }
    return std::string(reinterpret_cast<const char*>(der.data()) + P256_SPKI_PREFIX.size(), SIGNATURE_SIZE);
}

void import_public_key(Key& key, const std::string& point) {
    std::vector<unsigned char> blob(sizeof(BCRYPT_ECCKEY_BLOB) + point.size());
    BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDSA_PUBLIC_P256_MAGIC, static_cast<ULONG>(COORDINATE_SIZE)};
    std::memcpy(blob.data(), &header, sizeof header);
    std::memcpy(blob.data() + sizeof header, point.data(), point.size());
    const NTSTATUS status = BCryptImportKeyPair(ecdsa_provider(), nullptr, BCRYPT_ECCPUBLIC_BLOB, &key.handle,
                                                blob.data(), static_cast<ULONG>(blob.size()), 0);
    if (!succeeded(status)) {
        fail("cannot import the list public key", status);
    }
}

class Sha256 {
public:
    Sha256() {
        const NTSTATUS status = BCryptCreateHash(sha256_provider(), &hash_, nullptr, 0, nullptr, 0, 0);
        if (!succeeded(status)) {
            fail("cannot start a SHA-256 computation", status);
        }
    }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    ~Sha256() { BCryptDestroyHash(hash_); }

    void update(std::string_view bytes) {
        // BCryptHashData takes a ULONG length and does not write through the pointer.
        auto* data = reinterpret_cast<unsigned char*>(const_cast<char*>(bytes.data()));
        std::size_t left = bytes.size();
        while (left > 0) {
            const auto piece = static_cast<ULONG>(std::min<std::size_t>(left, 1UL << 30));
            const NTSTATUS status = BCryptHashData(hash_, data, piece, 0);
            if (!succeeded(status)) {
                fail("SHA-256 update failed", status);
            }
            data += piece;
            left -= piece;
        }
    }
    std::array<unsigned char, SHA256_SIZE> finish() {
        std::array<unsigned char, SHA256_SIZE> digest{};
        const NTSTATUS status = BCryptFinishHash(hash_, digest.data(), SHA256_SIZE, 0);
        if (!succeeded(status)) {
            fail("SHA-256 final failed", status);
        }
        return digest;
    }

private:
    BCRYPT_HASH_HANDLE hash_ = nullptr;
};

std::string base64_lines(const unsigned char* data, std::size_t size) {
    DWORD length = 0;
    const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCR;
    if (!CryptBinaryToStringA(data, static_cast<DWORD>(size), flags, nullptr, &length)) {
        throw std::runtime_error("cannot encode the public key");
    }
    std::string text(length, '\0');
    if (!CryptBinaryToStringA(data, static_cast<DWORD>(size), flags, text.data(), &length)) {
        throw std::runtime_error("cannot encode the public key");
    }
    text.resize(length);
    return text;
}

}  // namespace

struct SignatureVerifier::State {
    Key key;
    Sha256 hash;
};

SignatureVerifier::SignatureVerifier(std::string_view public_key_pem) : state_(std::make_unique<State>()) {
    import_public_key(state_->key, public_point_from_pem(public_key_pem));
}

SignatureVerifier::~SignatureVerifier() = default;

void SignatureVerifier::update(std::string_view bytes) { state_->hash.update(bytes); }

bool SignatureVerifier::verify(std::string_view signature) {
    auto digest = state_->hash.finish();
    if (signature.size() != SIGNATURE_SIZE) {
        return false;
    }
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

std::string SigningKey::public_key_pem() const {
    ULONG size = 0;
    NTSTATUS status = BCryptExportKey(state_->key.handle, nullptr, BCRYPT_ECCPUBLIC_BLOB, nullptr, 0, &size, 0);
    std::vector<unsigned char> blob(size);
    if (succeeded(status)) {
        status = BCryptExportKey(state_->key.handle, nullptr, BCRYPT_ECCPUBLIC_BLOB, blob.data(), size, &size, 0);
    }
    if (!succeeded(status) || size != sizeof(BCRYPT_ECCKEY_BLOB) + SIGNATURE_SIZE) {
        fail("cannot export the public key", status);
    }
    std::vector<unsigned char> der(P256_SPKI_PREFIX.begin(), P256_SPKI_PREFIX.end());
    der.insert(der.end(), blob.begin() + sizeof(BCRYPT_ECCKEY_BLOB), blob.end());
    return "-----BEGIN PUBLIC KEY-----\n" + base64_lines(der.data(), der.size()) + "-----END PUBLIC KEY-----\n";
}

std::string SigningKey::sign(std::string_view message) const {
    Sha256 hash;
    hash.update(message);
    auto digest = hash.finish();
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
