/*
 * Reads and writes the one P-256 public key form the program accepts, splits the key-file list,
 * and picks the keys releases are checked with. A PEM text goes through pem_blocks, then
 * base64_decode, then a byte comparison with the accepted prefix. refusal_of_key runs only to
 * explain a failed comparison. public_key_pem_from_point takes the reverse path through
 * base64_encode. The signature checks themselves belong to SignatureVerifier;
 * ListPublicKeys::verify and verify_signature only route to it.
 */
#include "app/signature.h"

#include <algorithm>
#include <array>
#include <exception>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "app/files.h"
#include "app/log.h"
#include "app/platform.h"

namespace dorazo {

namespace {

// A P-256 SubjectPublicKeyInfo with an uncompressed point is these bytes
// followed by X and Y: SEQUENCE { SEQUENCE { id-ecPublicKey, prime256v1 },
// BIT STRING { 04 X Y } }. It is the only key form the program takes.
constexpr std::array<unsigned char, 27> P256_SPKI_PREFIX = {
    0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01, 0x06,
    0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00, 0x04};
// Object identifiers, as their DER bytes, that tell a refused key apart.
constexpr std::string_view EC_PUBLIC_KEY_OID = "\x06\x07\x2a\x86\x48\xce\x3d\x02\x01";
constexpr std::string_view P256_OID = "\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07";
constexpr std::string_view RSA_OID = "\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01";

constexpr std::string_view BASE64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Decodes base64 with blanks ignored and no length check. Each digit adds 6 bits, and a byte is
// emitted once 8 are pending, so bits left over at the end are dropped. After any '=' a further
// digit throws, and so does any character outside the alphabet. Example: "TWE=" gives 77 after W
// (12 bits, shift 4) and 97 after E (10 bits, shift 2), that is "Ma".
std::string base64_decode(std::string_view text) {
    std::string bytes;
    unsigned bits = 0;
    int bit_count = 0;
    bool padding = false;
    for (const char c : text) {
        if (is_blank(c)) {
            continue;
        }
        if (c == '=') {
            padding = true;
            continue;
        }
        const std::size_t value = BASE64_ALPHABET.find(c);
        if (value == std::string_view::npos || padding) {
            throw std::runtime_error("the PEM block is not valid base64");
        }
        bits = (bits << 6) | static_cast<unsigned>(value);
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            bytes += static_cast<char>((bits >> bit_count) & 0xFF);
        }
    }
    return bytes;
}

// Encodes each group of three bytes as four digits. A short last group of n bytes is zero-filled,
// gives n + 1 digits and is padded with '=' to four, so a single byte yields two digits and "==".
// No line breaks are added here.
std::string base64_encode(std::string_view bytes) {
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        unsigned block = 0;
        for (std::size_t j = 0; j < 3; ++j) {
            block = (block << 8) | (j < n ? static_cast<unsigned char>(bytes[i + j]) : 0U);
        }
        for (std::size_t j = 0; j < 4; ++j) {
            text += j <= n ? BASE64_ALPHABET[(block >> (18 - 6 * j)) & 0x3F] : '=';
        }
    }
    return text;
}

struct PemBlock {
    std::string label;
    std::string body;
};

// The PEM blocks of a text, and whether anything but blanks lies outside them.
std::vector<PemBlock> pem_blocks(std::string_view text, bool& text_outside) {
    // Scans from `at` for each header. The text before it, and after the last end line, sets
    // text_outside when it holds anything but blanks. The end line must repeat the label exactly
    // and is searched for after the header, so blocks are read in order and never overlap. A
    // header without closing dashes, or a block without its end line, throws.
    constexpr std::string_view begin = "-----BEGIN ";
    constexpr std::string_view dashes = "-----";
    std::vector<PemBlock> blocks;
    text_outside = false;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t start = text.find(begin, at);
        const std::string_view before = text.substr(at, start == std::string_view::npos ? text.npos : start - at);
        text_outside = text_outside || !std::all_of(before.begin(), before.end(), is_blank);
        if (start == std::string_view::npos) {
            break;
        }
        // The label runs to the first "-----" after "BEGIN ", so "-----BEGIN PUBLIC KEY-----"
        // gives "PUBLIC KEY".
        const std::size_t label_end = text.find(dashes, start + begin.size());
        if (label_end == std::string_view::npos) {
            throw std::runtime_error("a PEM header line is not closed");
        }
        PemBlock block;
        block.label = std::string(text.substr(start + begin.size(), label_end - start - begin.size()));
        const std::string end_line = "-----END " + block.label + "-----";
        const std::size_t body_start = label_end + dashes.size();
        const std::size_t end = text.find(end_line, body_start);
        if (end == std::string_view::npos) {
            throw std::runtime_error(fmt::format("the PEM block {} has no end line", block.label));
        }
        block.body = std::string(text.substr(body_start, end - body_start));
        blocks.push_back(std::move(block));
        at = end + end_line.size();
    }
    return blocks;
}

// Why a SubjectPublicKeyInfo other than the one accepted form is refused.
std::string refusal_of_key(std::string_view der) {
    // The checks go from most to least specific. An RSA identifier anywhere wins, and without the
    // EC identifier the key is of another type. After the EC identifier, the P-256 identifier
    // means the curve was right, so the point failed the prefix or size test. A byte 0x30 there (a
    // DER SEQUENCE) means curve parameters written out in full.
    if (der.find(RSA_OID) != std::string_view::npos) {
        return "an RSA key, not an ECDSA P-256 key";
    }
    const std::size_t ec = der.find(EC_PUBLIC_KEY_OID);
    if (ec == std::string_view::npos) {
        return "not an ECDSA key (an ECDSA P-256 key is needed)";
    }
    const std::string_view parameters = der.substr(ec + EC_PUBLIC_KEY_OID.size());
    if (parameters.starts_with(P256_OID)) {
        return "a P-256 key whose point is not in uncompressed form (write it with -conv_form uncompressed)";
    }
    if (!parameters.empty() && parameters.front() == '\x30') {
        return "a key with explicit curve parameters (write it with its curve named: -param_enc named_curve)";
    }
    return "an elliptic-curve key of another curve than P-256";
}

}  // namespace

std::string signature_file_name(std::string_view file_name) { return std::string(file_name) + ".sig"; }

std::string public_key_point_from_pem(std::string_view pem) {
    bool text_outside = false;
    const std::vector<PemBlock> blocks = pem_blocks(pem, text_outside);
    // Input of blanks only and input with text but no header get different messages.
    if (blocks.empty()) {
        throw std::runtime_error(std::all_of(pem.begin(), pem.end(), is_blank) ? "the file is empty"
                                                                                  : "no PEM block");
    }
    // Private keys and certificates are looked for in every block before the count is checked. A
    // file holding both a public and a private key therefore gets the private-key message, not the
    // count message.
    for (const PemBlock& block : blocks) {
        if (block.label.find("PRIVATE KEY") != std::string::npos) {
            throw std::runtime_error("a private key: give the public key (the .pub.pem file); the private key "
                                     "never comes near the build");
        }
        if (block.label.find("CERTIFICATE") != std::string::npos) {
            throw std::runtime_error("a certificate: give the public key alone");
        }
    }
    if (blocks.size() != 1) {
        throw std::runtime_error(fmt::format("{} PEM blocks: give exactly one public key", blocks.size()));
    }
    if (blocks.front().label != "PUBLIC KEY") {
        throw std::runtime_error(fmt::format("a {} block, not a PUBLIC KEY", blocks.front().label));
    }
    if (text_outside) {
        throw std::runtime_error("text outside the PEM block");
    }
    const std::string der = base64_decode(blocks.front().body);
    const std::string_view prefix(reinterpret_cast<const char*>(P256_SPKI_PREFIX.data()), P256_SPKI_PREFIX.size());
    // The decoded key must be the prefix without its last byte plus a 65-byte point (26 + 65 = 91
    // bytes). Its first 27 bytes must match the whole prefix, so the prefix's last byte is also
    // the point's leading byte.
    if (der.size() != prefix.size() - 1 + PUBLIC_KEY_POINT_SIZE || !std::string_view(der).starts_with(prefix)) {
        throw std::runtime_error(refusal_of_key(der));
    }
    return der.substr(prefix.size() - 1);
}

std::string public_key_pem_from_point(std::string_view point) {
    require_uncompressed_point(point);
    // Builds the same 91-byte form in reverse: the prefix minus its last byte, then the point,
    // whose leading byte takes that place. Its 124 base64 digits become lines of 64 and 60, each
    // ending in a line feed.
    std::string der(reinterpret_cast<const char*>(P256_SPKI_PREFIX.data()), P256_SPKI_PREFIX.size() - 1);
    der += point;
    const std::string text = base64_encode(der);
    std::string pem = "-----BEGIN PUBLIC KEY-----\n";
    for (std::size_t at = 0; at < text.size(); at += 64) {
        pem += text.substr(at, 64) + "\n";
    }
    return pem + "-----END PUBLIC KEY-----\n";
}

void require_uncompressed_point(std::string_view point) {
    // The size test comes first, so front() is never read on an empty view.
    if (point.size() != PUBLIC_KEY_POINT_SIZE || point.front() != '\x04') {
        throw std::runtime_error("the public key is not an uncompressed P-256 point");
    }
}

// Stops at the first key that verifies, and an empty list gives false. A malformed point reached
// before a matching key throws; it does not count as a failed check.
bool ListPublicKeys::verify(std::string_view message, std::string_view signature) const {
    return std::any_of(points_.begin(), points_.end(),
                       [&](const std::string& point) { return verify_signature(point, message, signature); });
}

// Splits at every separator and skips empty items. The loop runs until start passes the size, so
// the last item needs no trailing separator. Example on Windows: "a;;b;" gives "a" (0..1), nothing
// at 2, "b" (3..4), and the empty tail at 5 ends the loop.
std::vector<std::string> list_public_key_files(Platform platform, std::string_view value) {
    const char separator = platform == Platform::Windows ? ';' : ':';
    std::vector<std::string> files;
    std::size_t start = 0;
    while (start <= value.size()) {
        const std::size_t end = std::min(value.find(separator, start), value.size());
        if (end > start) {
            files.emplace_back(value.substr(start, end - start));
        }
        start = end + 1;
    }
    return files;
}

// Built-in keys are returned as they are, and the environment is never read. An unset or empty
// variable gives nullopt, meaning no checking. The first file that fails to read or parse is
// logged and gives an empty key list, which verifies nothing, so a bad file never turns checking
// off.
std::optional<ListPublicKeys> list_public_key_in_force() {
    if (auto built_in = built_in_list_public_keys()) {
        return built_in;
    }
    const std::optional<std::string> variable = environment_variable("DORAZO_LIST_PUBLIC_KEY_FILE");
    if (!variable || variable->empty()) {
        return std::nullopt;
    }
    std::vector<std::string> points;
    for (const std::string& file : list_public_key_files(host_platform(), *variable)) {
        try {
            points.push_back(public_key_point_from_pem(read_file_bytes(to_fs_path(file))));
        } catch (const std::exception& error) {
            logger().error("Failed to read the list public key {}: {}", file, error.what());
            return ListPublicKeys(std::vector<std::string>{});
        }
    }
    return ListPublicKeys(std::move(points));
}

// Builds a fresh verifier for each call, so it throws on a malformed point just as the constructor
// does.
bool verify_signature(std::string_view public_key_point, std::string_view message, std::string_view signature) {
    SignatureVerifier verifier(public_key_point);
    verifier.update(message);
    return verifier.verify(signature);
}

}  // namespace dorazo
