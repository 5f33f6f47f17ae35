#pragma once
// MD5 (RFC 1321) behind one small class, so that a platform can swap the
// implementation (OpenSSL EVP here, CNG on Windows) without touching callers.

#include <cstddef>
#include <memory>
#include <string>

namespace dorazo {

class Md5 {
public:
    Md5();
    ~Md5();
    Md5(const Md5&) = delete;
    Md5& operator=(const Md5&) = delete;

    void update(const void* data, std::size_t size);
    // The digest as 32 uppercase hexadecimal digits; ends the computation.
    [[nodiscard]] std::string final_hex_upper();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The digest of a whole buffer, uppercase hex.
[[nodiscard]] std::string md5_hex_upper(std::string_view bytes);

}  // namespace dorazo
