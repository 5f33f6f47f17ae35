/*
 * Finishes the Digest into an MD5-sized array and writes it as uppercase hex; md5_hex_upper does
 * the same for one whole buffer.
 */
#include "app/md5.h"

#include <array>

#include "app/text.h"

namespace dorazo {

std::string Md5::final_hex_upper() {
    std::array<unsigned char, digest_size(DigestAlgorithm::md5)> digest{};
    digest_.finish(digest);
    return hex_digits(digest, LetterCase::upper);
}

std::string md5_hex_upper(std::string_view bytes) {
    Md5 md5;
    md5.update(bytes.data(), bytes.size());
    return md5.final_hex_upper();
}

}  // namespace dorazo
