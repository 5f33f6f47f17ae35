#include "app/signature.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace dorazo::test {
namespace {

// Made once with the openssl command-line tool (the private key was thrown
// away): what the operator's tool writes on Linux must verify on every build.
constexpr std::string_view OPENSSL_PUBLIC_KEY =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEp9p9c1XIrMYt+1eklzWZRo/guhm7\n"
    "nZImJG9NzsPuhHXXh7ChiWVtEabL/p+eawomtDiJ3yY9MC3FzNyrp7ro8w==\n"
    "-----END PUBLIC KEY-----\n";
constexpr std::string_view OPENSSL_MESSAGE = "eqgame.exe,0123456789ABCDEF0123456789ABCDEF\r\n";
const std::string OPENSSL_SIGNATURE(
    "\x30\x12\x69\x5e\x69\xb2\x84\x93\x69\xf7\x93\x49\x92\x85\x89\x9a\x7f\xc7\x01\x84\xde\x0c\xf7\x90\x3d\xbf\x3a"
    "\xb5\xa7\xf6\x09\x34\x46\x99\x18\xf0\x7c\x59\x3d\x1a\xdf\xc2\x81\x80\xa9\x4a\x3c\x76\xee\x96\xbf\x13\x2f\xde"
    "\xcc\xe0\xf9\x41\xba\x81\x57\x85\x0f\x86",
    64);

constexpr std::string_view P384_PUBLIC_KEY =
    "-----BEGIN PUBLIC KEY-----\n"
    "MHYwEAYHKoZIzj0CAQYFK4EEACIDYgAExL1Py/w87Yp09oYxww0sDayU11uRKNlH\n"
    "sVLP1KuDRy/09OZ5bV0IUhB0CXMkcZ/kcNc85PZ6HN8N01av3ZWvv/Wcw/ZLHFsp\n"
    "ro6qlU8cCnKL5zEyLNi5qrdnxrGUd/O7\n"
    "-----END PUBLIC KEY-----\n";

TEST(Signature, a_signature_made_by_the_openssl_tool_verifies_and_a_changed_byte_does_not) {
    EXPECT_TRUE(verify_signature(OPENSSL_PUBLIC_KEY, OPENSSL_MESSAGE, OPENSSL_SIGNATURE));
    std::string changed(OPENSSL_MESSAGE);
    changed[11] = '1';  // the first digit of the digest, '0' before
    EXPECT_FALSE(verify_signature(OPENSSL_PUBLIC_KEY, changed, OPENSSL_SIGNATURE));
}

TEST(Signature, only_the_exact_bytes_signed_by_the_key_verify) {
    const SigningKey key = SigningKey::generate();
    const SigningKey other_key = SigningKey::generate();
    const std::string previous = "a.dll,00000000000000000000000000000000\r\n";
    const std::string list = "a.dll,0123456789ABCDEF0123456789ABCDEF\r\neqgame.exe,FEDCBA9876543210FEDCBA9876543210\r\n";
    const std::string signature = key.sign(list);
    ASSERT_EQ(signature.size(), 64u);
    EXPECT_TRUE(verify_signature(key.public_key_pem(), list, signature));

    std::string one_digest_changed = list;
    one_digest_changed[6] = '9';
    std::string flipped_signature = signature;
    flipped_signature[40] = static_cast<char>(flipped_signature[40] ^ 0x01);
    const std::vector<std::pair<std::string, std::pair<std::string, std::string>>> refused = {
        {"one digest changed", {one_digest_changed, signature}},
        {"a row added", {list + "evil.exe,FEDCBA9876543210FEDCBA9876543210\r\n", signature}},
        {"the signature of the previous list", {list, key.sign(previous)}},
        {"a truncated signature", {list, signature.substr(0, 63)}},
        {"a signature with a byte changed", {list, flipped_signature}},
        {"an empty signature", {list, ""}},
        {"a DER signature instead of the raw one", {list, std::string(1, '\x30') + signature}},
        {"signed by another key", {list, other_key.sign(list)}},
    };
    for (const auto& [name, case_] : refused) {
        const auto& [message, bad_signature] = case_;
        EXPECT_FALSE(verify_signature(key.public_key_pem(), message, bad_signature)) << name;
    }
}

TEST(Signature, a_list_verified_in_pieces_gives_the_same_answer_as_whole) {
    const SigningKey key = SigningKey::generate();
    std::string list;
    for (int row = 0; row < 2000; ++row) {
        list += "maps\\zone" + std::to_string(row) + ".txt,0123456789ABCDEF0123456789ABCDEF\r\n";
    }
    const std::string signature = key.sign(list);
    SignatureVerifier verifier(key.public_key_pem());
    for (std::size_t at = 0; at < list.size(); at += 777) {
        verifier.update(std::string_view(list).substr(at, 777));
    }
    EXPECT_TRUE(verifier.verify(signature));
}

TEST(Signature, a_key_that_is_not_a_p256_public_key_is_refused_when_the_check_starts) {
    const std::vector<std::pair<std::string, std::string>> keys = {
        {"P-384", std::string(P384_PUBLIC_KEY)},
        {"not PEM", "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE"},
        {"empty", ""},
    };
    for (const auto& [name, pem] : keys) {
        EXPECT_THROW(SignatureVerifier verifier(pem), std::runtime_error) << name;
    }
}

TEST(Signature, the_signature_file_is_named_after_the_list) {
    EXPECT_EQ(signature_file_name("viruro_rorovovu.csv"), "viruro_rorovovu.csv.sig");
}

#ifndef _WIN32
TEST(Signature, a_private_key_written_as_pem_signs_after_it_is_read_back) {
    const SigningKey key = SigningKey::generate();
    const std::string pem = key.private_key_pem();
    EXPECT_NE(pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
    const SigningKey read_back = SigningKey::from_private_key_pem(pem);
    EXPECT_EQ(read_back.public_key_pem(), key.public_key_pem());
    EXPECT_TRUE(verify_signature(key.public_key_pem(), "list", read_back.sign("list")));
    EXPECT_THROW((void)SigningKey::from_private_key_pem(key.public_key_pem()), std::runtime_error);
}
#endif

}  // namespace
}  // namespace dorazo::test
