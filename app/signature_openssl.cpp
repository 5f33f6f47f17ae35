/*
 * Implements SignatureVerifier and SigningKey on OpenSSL EVP keys. key_of_point turns a raw point
 * into a key by building it from parameters and checking it again. Verification streams bytes into
 * a digest-verify context and, at the end, rewrites the raw r-then-s signature as DER for OpenSSL.
 * Signing goes the other way, turning OpenSSL's DER signature into 64 raw bytes, so both back-ends
 * share one signature form. Owned holds every OpenSSL handle and frees it with the matching call.
 */
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>
#include <string>

#include "app/signature.h"

namespace dorazo {

namespace {

constexpr std::size_t COORDINATE_SIZE = 32;
constexpr std::size_t SIGNATURE_SIZE = 2 * COORDINATE_SIZE;

struct Free {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
    void operator()(BIO* bio) const { BIO_free(bio); }
    void operator()(ECDSA_SIG* signature) const { ECDSA_SIG_free(signature); }
    void operator()(BIGNUM* number) const { BN_free(number); }
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

// Reads straight from `bytes` without copying, so the view must outlive the BIO. A null result
// throws.
Owned<BIO> memory_bio(std::string_view bytes) {
    Owned<BIO> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio) {
        throw std::runtime_error("out of memory");
    }
    return bio;
}

// Only P-256 keys: a key of another curve or type would make signatures the
// other platform's verifier cannot check.
void require_p256(const EVP_PKEY* key, const char* what) {
    // Also throws for a null key, so a PEM text OpenSSL cannot read as a private key gets this
    // message too. The key's group name must be readable and equal to prime256v1.
    char group[64] = {};
    std::size_t length = 0;
    if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC ||
        EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &length) != 1 ||
        std::string_view(group, length) != "prime256v1") {
        throw std::runtime_error(std::string(what) + " is not an ECDSA P-256 key");
    }
}

// The BIO keeps ownership of its data, so the data is copied into the string before the BIO is
// freed.
std::string read_bio(BIO* bio) {
    char* data = nullptr;
    const long length = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

struct SignatureVerifier::State {
    Owned<EVP_PKEY> key;
    Owned<EVP_MD_CTX> context;
};

namespace {

// The key of an uncompressed P-256 point. OpenSSL checks that the point
// lies on the curve; the check is asked for again so that no version skips it.
Owned<EVP_PKEY> key_of_point(std::string_view point) {
    require_uncompressed_point(point);
    // The point and the group name are copied into writable storage because the OSSL_PARAM
    // constructors take non-const pointers.
    std::string copy(point);
    char group[] = "prime256v1";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, copy.data(), copy.size()),
        OSSL_PARAM_construct_end(),
    };
    const Owned<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* made = nullptr;
    // Builds a public-only EC key from the group name and the encoded point. Any failure,
    // including a point OpenSSL refuses, gives the same message as the later check.
    if (!context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &made, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        throw std::runtime_error("the public key is not a point of the P-256 curve");
    }
    Owned<EVP_PKEY> key(made);
    const Owned<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) {
        throw std::runtime_error("the public key is not a point of the P-256 curve");
    }
    return key;
}

}  // namespace

SignatureVerifier::SignatureVerifier(std::string_view public_key_point) : state_(std::make_unique<State>()) {
    // The digest-verify context is set up with SHA-256 and the key at once, so update() can stream
    // bytes straight in.
    state_->key = key_of_point(public_key_point);
    state_->context.reset(EVP_MD_CTX_new());
    if (!state_->context ||
        EVP_DigestVerifyInit(state_->context.get(), nullptr, EVP_sha256(), nullptr, state_->key.get()) != 1) {
        throw std::runtime_error("cannot start a signature check");
    }
}

SignatureVerifier::~SignatureVerifier() = default;

void SignatureVerifier::update(std::string_view bytes) {
    if (EVP_DigestVerifyUpdate(state_->context.get(), bytes.data(), bytes.size()) != 1) {
        throw std::runtime_error("signature check failed");
    }
}

bool SignatureVerifier::verify(std::string_view signature) {
    // The length test comes before anything touches the context, so a wrong-length signature
    // leaves the context unfinished.
    if (signature.size() != SIGNATURE_SIZE) {
        return false;
    }
    // OpenSSL checks the DER form; the file holds r and s raw, as CNG makes and takes them.
    const auto* raw = reinterpret_cast<const unsigned char*>(signature.data());
    Owned<ECDSA_SIG> parsed(ECDSA_SIG_new());
    Owned<BIGNUM> r(BN_bin2bn(raw, COORDINATE_SIZE, nullptr));
    Owned<BIGNUM> s(BN_bin2bn(raw + COORDINATE_SIZE, COORDINATE_SIZE, nullptr));
    // ECDSA_SIG_set0 takes ownership of r and s only when it succeeds, so the Owned holders
    // release them only afterwards. On failure they still free them.
    if (!parsed || !r || !s || ECDSA_SIG_set0(parsed.get(), r.get(), s.get()) != 1) {
        throw std::runtime_error("out of memory");
    }
    (void)r.release();  // now owned by `parsed`
    (void)s.release();
    unsigned char* der = nullptr;
    // i2d_ECDSA_SIG allocates the DER buffer itself, and OPENSSL_free frees it after the check.
    // Only a result of 1 is a valid signature; 0 and negative errors both give false.
    const int der_length = i2d_ECDSA_SIG(parsed.get(), &der);
    if (der_length <= 0) {
        return false;
    }
    const int result = EVP_DigestVerifyFinal(state_->context.get(), der, static_cast<std::size_t>(der_length));
    OPENSSL_free(der);
    return result == 1;
}

struct SigningKey::State {
    Owned<EVP_PKEY> key;
};

SigningKey::SigningKey(std::unique_ptr<State> state) : state_(std::move(state)) {}
SigningKey::SigningKey(SigningKey&&) noexcept = default;
SigningKey& SigningKey::operator=(SigningKey&&) noexcept = default;
SigningKey::~SigningKey() = default;

SigningKey SigningKey::generate() {
    auto state = std::make_unique<State>();
    state->key.reset(EVP_EC_gen("P-256"));
    if (!state->key) {
        throw std::runtime_error("cannot make a P-256 key pair");
    }
    return SigningKey(std::move(state));
}

SigningKey SigningKey::from_private_key_pem(std::string_view pem) {
    auto state = std::make_unique<State>();
    const Owned<BIO> bio = memory_bio(pem);
    // A text that yields no key, or a key of another type or curve, is refused by require_p256
    // with one message.
    state->key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    require_p256(state->key.get(), "the signing key");
    return SigningKey(std::move(state));
}

std::string SigningKey::private_key_pem() const {
    const Owned<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), state_->key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
        throw std::runtime_error("cannot write the private key");
    }
    return read_bio(bio.get());
}

std::string SigningKey::public_key() const {
    std::string point(PUBLIC_KEY_POINT_SIZE, '\0');
    std::size_t length = 0;
    // The buffer holds the 65 bytes of an uncompressed point. A compressed encoding read back is
    // shorter and fails require_uncompressed_point after the resize.
    if (EVP_PKEY_get_octet_string_param(state_->key.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                        reinterpret_cast<unsigned char*>(point.data()), point.size(),
                                        &length) != 1) {
        throw std::runtime_error("cannot read the public key");
    }
    point.resize(length);
    require_uncompressed_point(point);
    return point;
}

std::string SigningKey::sign(std::string_view message) const {
    const Owned<EVP_MD_CTX> context(EVP_MD_CTX_new());
    std::size_t der_length = 0;
    // The first EVP_DigestSign, with a null buffer, only reports the largest DER size. The second
    // one signs and sets der_length to the actual length, which varies with the DER encoding.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, state_->key.get()) != 1 ||
        EVP_DigestSign(context.get(), nullptr, &der_length,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
        throw std::runtime_error("cannot sign");
    }
    std::string der(der_length, '\0');
    auto* der_bytes = reinterpret_cast<unsigned char*>(der.data());
    if (EVP_DigestSign(context.get(), der_bytes, &der_length, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1) {
        throw std::runtime_error("cannot sign");
    }
    const unsigned char* cursor = der_bytes;
    // The DER signature is parsed back into r and s, and each is written left-padded with zeros to
    // 32 bytes. A number that does not fit makes BN_bn2binpad return -1, and the call throws.
    const Owned<ECDSA_SIG> parsed(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der_length)));
    if (!parsed) {
        throw std::runtime_error("cannot sign");
    }
    std::string raw(SIGNATURE_SIZE, '\0');
    auto* out = reinterpret_cast<unsigned char*>(raw.data());
    if (BN_bn2binpad(ECDSA_SIG_get0_r(parsed.get()), out, COORDINATE_SIZE) != COORDINATE_SIZE ||
        BN_bn2binpad(ECDSA_SIG_get0_s(parsed.get()), out + COORDINATE_SIZE, COORDINATE_SIZE) != COORDINATE_SIZE) {
        throw std::runtime_error("cannot sign");
    }
    return raw;
}

}  // namespace dorazo
