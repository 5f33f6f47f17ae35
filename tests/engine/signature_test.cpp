#include "app/signature.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/key_fixtures.h"

namespace dorazo::test {
namespace {

// Made once with the openssl command-line tool (the private key was thrown
// away): what the operator's tool writes on Linux must verify on every build.
constexpr std::string_view OPENSSL_PUBLIC_KEY =
    "-----BEGIN PUBLIC KEY-----\n"
    "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEp9p9c1XIrMYt+1eklzWZRo/guhm7\n"
    "nZImJG9NzsPuhHXXh7ChiWVtEabL/p+eawomtDiJ3yY9MC3FzNyrp7ro8w==\n"
    "-----END PUBLIC KEY-----\n";
// Its point: 0x04, X, Y.
const std::string OPENSSL_POINT(
    "\x04\xa7\xda\x7d\x73\x55\xc8\xac\xc6\x2d\xfb\x57\xa4\x97\x35\x99\x46\x8f\xe0\xba\x19\xbb\x9d\x92"
    "\x26\x24\x6f\x4d\xce\xc3\xee\x84\x75\xd7\x87\xb0\xa1\x89\x65\x6d\x11\xa6\xcb\xfe\x9f\x9e\x6b\x0a"
    "\x26\xb4\x38\x89\xdf\x26\x3d\x30\x2d\xc5\xcc\xdc\xab\xa7\xba\xe8\xf3",
    65);
constexpr std::string_view OPENSSL_MESSAGE = "eqgame.exe,0123456789ABCDEF0123456789ABCDEF\r\n";
const std::string OPENSSL_SIGNATURE(
    "\x30\x12\x69\x5e\x69\xb2\x84\x93\x69\xf7\x93\x49\x92\x85\x89\x9a\x7f\xc7\x01\x84\xde\x0c\xf7\x90\x3d\xbf\x3a"
    "\xb5\xa7\xf6\x09\x34\x46\x99\x18\xf0\x7c\x59\x3d\x1a\xdf\xc2\x81\x80\xa9\x4a\x3c\x76\xee\x96\xbf\x13\x2f\xde"
    "\xcc\xe0\xf9\x41\xba\x81\x57\x85\x0f\x86",
    64);

TEST(Signature, a_signature_made_by_the_openssl_tool_verifies_and_a_changed_byte_does_not) {
    const std::string point = public_key_point_from_pem(OPENSSL_PUBLIC_KEY);
    EXPECT_EQ(point, OPENSSL_POINT);
    EXPECT_TRUE(verify_signature(point, OPENSSL_MESSAGE, OPENSSL_SIGNATURE));
    std::string changed(OPENSSL_MESSAGE);
    changed[11] = '1';  // the first digit of the digest, '0' before
    EXPECT_FALSE(verify_signature(point, changed, OPENSSL_SIGNATURE));
}

TEST(Signature, only_the_exact_bytes_signed_by_the_key_verify) {
    const SigningKey key = SigningKey::generate();
    const SigningKey other_key = SigningKey::generate();
    const std::string previous = "a.dll,00000000000000000000000000000000\r\n";
    const std::string list = "a.dll,0123456789ABCDEF0123456789ABCDEF\r\neqgame.exe,FEDCBA9876543210FEDCBA9876543210\r\n";
    const std::string signature = key.sign(list);
    ASSERT_EQ(signature.size(), 64u);
    EXPECT_TRUE(verify_signature(key.public_key(), list, signature));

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
        EXPECT_FALSE(verify_signature(key.public_key(), message, bad_signature)) << name;
    }
}

// While the operator moves to a new key the patcher carries both: a
// statement either signed verifies, one a third key signed does not.
TEST(Signature, a_set_of_keys_verifies_what_any_one_of_them_signed_and_nothing_else) {
    const SigningKey old_key = SigningKey::generate();
    const SigningKey new_key = SigningKey::generate();
    const SigningKey stranger = SigningKey::generate();
    const std::string statement = "{\"sequence\": 1}\n";
    const ListPublicKeys both(std::vector<std::string>{old_key.public_key(), new_key.public_key()});
    const ListPublicKeys new_alone(new_key.public_key());
    const ListPublicKeys none;
    const struct {
        const char* name;
        const ListPublicKeys& keys;
        const SigningKey& signer;
        bool verifies;
    } cases[] = {
        {"both keys, signed with the old", both, old_key, true},
        {"both keys, signed with the new", both, new_key, true},
        {"both keys, signed with a third", both, stranger, false},
        {"the new key alone, signed with the new", new_alone, new_key, true},
        {"the new key alone, signed with the old", new_alone, old_key, false},
        {"no key at all", none, new_key, false},
    };
    for (const auto& [name, keys, signer, verifies] : cases) {
        EXPECT_EQ(keys.verify(statement, signer.sign(statement)), verifies) << name;
        EXPECT_FALSE(keys.verify(statement + " ", signer.sign(statement))) << name << ", other bytes";
    }
}

TEST(Signature, the_key_files_of_the_environment_are_separated_as_in_path) {
    const struct {
        Platform platform;
        const char* value;
        std::vector<std::string> files;
    } cases[] = {
        {Platform::Posix, "/keys/a.pub.pem", {"/keys/a.pub.pem"}},
        {Platform::Posix, "/keys/a.pub.pem:/keys/b.pub.pem", {"/keys/a.pub.pem", "/keys/b.pub.pem"}},
        {Platform::Posix, ":/keys/a.pub.pem::", {"/keys/a.pub.pem"}},
        {Platform::Posix, "", {}},
        {Platform::Windows, "C:\\keys\\a.pub.pem", {"C:\\keys\\a.pub.pem"}},
        {Platform::Windows, "C:\\keys\\a.pub.pem;D:\\b.pub.pem", {"C:\\keys\\a.pub.pem", "D:\\b.pub.pem"}},
    };
    for (const auto& [platform, value, files] : cases) {
        EXPECT_EQ(list_public_key_files(platform, value), files) << value;
    }
}

TEST(Signature, a_list_verified_in_pieces_gives_the_same_answer_as_whole) {
    const SigningKey key = SigningKey::generate();
    std::string list;
    for (int row = 0; row < 2000; ++row) {
        list += "maps\\zone" + std::to_string(row) + ".txt,0123456789ABCDEF0123456789ABCDEF\r\n";
    }
    const std::string signature = key.sign(list);
    SignatureVerifier verifier(key.public_key());
    for (std::size_t at = 0; at < list.size(); at += 777) {
        verifier.update(std::string_view(list).substr(at, 777));
    }
    EXPECT_TRUE(verifier.verify(signature));
}

// The operator's key as the program reads it, the same on both back-ends:
// every file of tests/keys, each named for the outcome. The accepted ones are
// the key that made OPENSSL_SIGNATURE; the refused ones are what an operator
// could hand the build instead (a compressed point, explicit curve
// parameters, a certificate before the key, RSA, other curves, private keys,
// two keys, no PEM lines).
TEST(Signature, only_one_p256_public_key_with_a_named_curve_and_an_uncompressed_point_is_taken) {
    ASSERT_FALSE(key_fixtures().empty());
    for (const auto& [name, pem] : key_fixtures()) {
        SCOPED_TRACE(name);
        if (name.starts_with("accepted-")) {
            std::string point;
            ASSERT_NO_THROW(point = public_key_point_from_pem(pem));
            EXPECT_EQ(point, OPENSSL_POINT);
            EXPECT_TRUE(verify_signature(point, OPENSSL_MESSAGE, OPENSSL_SIGNATURE));
        } else {
            EXPECT_THROW((void)public_key_point_from_pem(pem), std::runtime_error);
        }
    }
}

TEST(Signature, a_point_that_is_not_an_uncompressed_p256_point_is_refused_when_the_check_starts) {
    std::string compressed = "\x03" + OPENSSL_POINT.substr(1, 32);
    const std::vector<std::pair<std::string, std::string>> points = {
        {"a compressed point", compressed},
        {"X and Y without the leading byte", OPENSSL_POINT.substr(1)},
        {"a leading byte other than 4", "\x06" + OPENSSL_POINT.substr(1)},
        {"zeros", "\x04" + std::string(64, '\0')},
        {"empty", ""},
        {"the PEM text itself", std::string(OPENSSL_PUBLIC_KEY)},
    };
    for (const auto& [name, point] : points) {
        EXPECT_THROW(SignatureVerifier verifier(point), std::runtime_error) << name;
    }

    // A point off the curve: OpenSSL and Windows' CNG refuse it when the
    // check starts; CNG under Wine takes it, and then nothing verifies.
    std::string off_the_curve = OPENSSL_POINT;
    off_the_curve.back() = static_cast<char>(off_the_curve.back() ^ 0x01);
    try {
        EXPECT_FALSE(verify_signature(off_the_curve, OPENSSL_MESSAGE, OPENSSL_SIGNATURE));
    } catch (const std::runtime_error&) {
        SUCCEED() << "refused when the check starts";
    }
}

TEST(Signature, a_point_written_as_pem_reads_back_the_same) {
    const SigningKey key = SigningKey::generate();
    EXPECT_EQ(public_key_point_from_pem(key.public_key_pem()), key.public_key());
    EXPECT_EQ(public_key_pem_from_point(OPENSSL_POINT), OPENSSL_PUBLIC_KEY);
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
    EXPECT_EQ(read_back.public_key(), key.public_key());
    EXPECT_TRUE(verify_signature(key.public_key(), "list", read_back.sign("list")));
    EXPECT_THROW((void)SigningKey::from_private_key_pem(key.public_key_pem()), std::runtime_error);
}
#endif

}  // namespace
}  // namespace dorazo::test
