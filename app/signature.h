#pragma once
// Detached signatures of what the server publishes: ECDSA on the NIST P-256
// curve over SHA-256. A signature is 64 raw bytes, r then s, each a 32-byte
// big-endian number. The program holds a public key as its raw uncompressed
// point (0x04, X, Y: 65 bytes), so that OpenSSL here and CNG on Windows read
// the very same bytes; the one PEM form this program reads or writes is a
// P-256 "PUBLIC KEY" block with a named curve and an uncompressed point.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/platform.h"

namespace dorazo {

// Bytes of an uncompressed P-256 point: 0x04, then X and Y (32 bytes each).
inline constexpr std::size_t PUBLIC_KEY_POINT_SIZE = 65;

// The name of the signature file served beside a signed file: its name plus ".sig".
[[nodiscard]] std::string signature_file_name(std::string_view file_name);

// The point of the one P-256 public key a PEM text holds. Throws
// std::runtime_error saying what else it is: not PEM, more than one block, a
// private key, a certificate, another curve or key type, explicit curve
// parameters, a compressed point. The build's configure step applies the same
// rules to the operator's key (cmake/ListPublicKey.cmake).
[[nodiscard]] std::string public_key_point_from_pem(std::string_view pem);

// The PEM "PUBLIC KEY" block of a point (the form the operator's public key file takes).
[[nodiscard]] std::string public_key_pem_from_point(std::string_view point);

// The operator's public keys a build checks releases with, as their points.
// A release is the operator's when any one of them signed it: a patcher that
// carries the old key and the new one takes releases signed with either, so
// the operator moves to a new key by shipping such a patcher first. No keys
// at all (a key file that could not be read): nothing verifies.
class ListPublicKeys {
public:
    ListPublicKeys() = default;
    // One key. Not explicit: a tool or a test hands in one point as it is.
    ListPublicKeys(std::string point) : points_{std::move(point)} {}  // NOLINT(google-explicit-constructor)
    explicit ListPublicKeys(std::vector<std::string> points) : points_(std::move(points)) {}

    [[nodiscard]] const std::vector<std::string>& points() const { return points_; }
    // True when one of the keys signed `message` with `signature`; a
    // signature of the wrong length or form is false. Throws
    // std::runtime_error when a key is not an uncompressed P-256 point.
    [[nodiscard]] bool verify(std::string_view message, std::string_view signature) const;

private:
    std::vector<std::string> points_;
};

// The operator's public keys built into the program (the DORAZO_LIST_PUBLIC_KEY
// build setting, a list of PEM files each embedded as its point by the
// configure step), or nullopt for a build that does not check releases.
// Defined in generated source.
[[nodiscard]] std::optional<ListPublicKeys> built_in_list_public_keys();

// The key files a value of DORAZO_LIST_PUBLIC_KEY_FILE names: one path, or
// several separated as the platform separates the folders of PATH (":" on
// POSIX, ";" on Windows, whose paths hold ":"). Empty items are dropped.
[[nodiscard]] std::vector<std::string> list_public_key_files(Platform platform, std::string_view value);

// The keys releases are checked with: the build's; for a build without any,
// the PEM files named by the environment variable DORAZO_LIST_PUBLIC_KEY_FILE
// (developers and tests trying a signed server), read on each call. A build
// with keys never takes others. A file that cannot be read or holds no P-256
// public key gives no keys at all, which verify nothing, so releases are
// refused rather than taken unchecked.
[[nodiscard]] std::optional<ListPublicKeys> list_public_key_in_force();

// Checks a signature over bytes that arrive in pieces. Not thread-safe; one
// message per object.
class SignatureVerifier {
public:
    // Throws std::runtime_error when `public_key_point` is not an uncompressed
    // point of the P-256 curve.
    explicit SignatureVerifier(std::string_view public_key_point);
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
[[nodiscard]] bool verify_signature(std::string_view public_key_point, std::string_view message,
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
    // The public key's uncompressed point (65 bytes).
    [[nodiscard]] std::string public_key() const;
    [[nodiscard]] std::string public_key_pem() const { return public_key_pem_from_point(public_key()); }
    // The 64-byte signature of `message`.
    [[nodiscard]] std::string sign(std::string_view message) const;

private:
    struct State;
    explicit SigningKey(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// Throws std::runtime_error unless `point` has the size and leading byte of
// an uncompressed P-256 point (whether it lies on the curve is the back-end's
// check). Both back-ends call it first.
void require_uncompressed_point(std::string_view point);

}  // namespace dorazo
