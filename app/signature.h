#pragma once
// Detached signatures of the server's lists: ECDSA on the NIST P-256 curve
// over SHA-256. A signature is 64 raw bytes, r then s, each a 32-byte
// big-endian number; public keys are PEM "PUBLIC KEY" blocks
// (SubjectPublicKeyInfo). OpenSSL here, CNG on Windows, behind this one header.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dorazo {

// The name of the signature file served beside a list: the list's name plus ".sig".
[[nodiscard]] std::string signature_file_name(std::string_view list_name);

// The operator's public key built into the program (the DORAZO_LIST_PUBLIC_KEY
// build setting), or nullopt for a build that does not verify lists.
[[nodiscard]] std::optional<std::string> built_in_list_public_key();

// The key lists are checked with: the build's; for a build without one, the
// PEM file named by the environment variable DORAZO_LIST_PUBLIC_KEY_FILE
// (developers and tests trying a signed server), read on each call. A build
// with a key never takes another. A file that cannot be read gives a key
// that verifies nothing, so lists are refused rather than taken unchecked.
[[nodiscard]] std::optional<std::string> list_public_key_in_force();

// Checks a signature over bytes that arrive in pieces, so a list can be
// verified while it streams to disk. Not thread-safe; one message per object.
class SignatureVerifier {
public:
    // Throws std::runtime_error when `public_key_pem` is not a P-256 public key.
    explicit SignatureVerifier(std::string_view public_key_pem);
    ~SignatureVerifier();
    SignatureVerifier(const SignatureVerifier&) = delete;
    SignatureVerifier& operator=(const SignatureVerifier&) = delete;

    void update(std::string_view bytes);
    // True when `signature` signs everything given to update(); a signature of
    // the wrong length or form is simply false. Ends the computation.
    [[nodiscard]] bool verify(std::string_view signature);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// One-shot form of SignatureVerifier.
[[nodiscard]] bool verify_signature(std::string_view public_key_pem, std::string_view message,
                                    std::string_view signature);

// A P-256 private key: the operator's publishing tool signs with it, and the
// tests make their own. Failures throw std::runtime_error.
class SigningKey {
public:
    [[nodiscard]] static SigningKey generate();
    // Reads an unencrypted PEM private key (PKCS#8 or SEC 1) of the P-256 curve.
    [[nodiscard]] static SigningKey from_private_key_pem(std::string_view pem);

    SigningKey(SigningKey&&) noexcept;
    SigningKey& operator=(SigningKey&&) noexcept;
    ~SigningKey();

    // The private key as an unencrypted PKCS#8 PEM block: secret, never logged.
    [[nodiscard]] std::string private_key_pem() const;
    [[nodiscard]] std::string public_key_pem() const;
    // The 64-byte signature of `message`.
    [[nodiscard]] std::string sign(std::string_view message) const;

private:
    struct State;
    explicit SigningKey(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace dorazo
