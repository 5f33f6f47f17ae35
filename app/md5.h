#pragma once
// MD5 (RFC 1321) behind one small class, on the system's hash back-end
// (app/digest.h), so callers never see which one.

#include <cstddef>
#include <string>
#include <string_view>

#include "app/digest.h"

namespace dorazo {

class Md5 {
public:
    void update(const void* data, std::size_t size) { digest_.update(data, size); }
    // The digest as 32 uppercase hexadecimal digits; ends the computation.
    [[nodiscard]] std::string final_hex_upper();

private:
    Digest digest_{DigestAlgorithm::md5};
};

// The digest of a whole buffer, uppercase hex.
[[nodiscard]] std::string md5_hex_upper(std::string_view bytes);

}  // namespace dorazo
