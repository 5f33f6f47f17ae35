/*
 * Forms a list's signature address by appending ".sig" and collects the body block by block into a
 * string, stopping early once it outgrows the size limit. Any HttpError from the client is
 * rethrown as std::runtime_error naming the signature address.
 */
#include "app/list_signature.h"

#include <stdexcept>

#include <fmt/format.h>

namespace dorazo {

namespace {

// A signature is 64 bytes; anything much larger is not one, and is not read whole.
constexpr std::size_t SIGNATURE_SIZE_LIMIT = 4096;

}  // namespace

std::string signature_url(std::string_view list_url) { return std::string(list_url) + ".sig"; }

std::string fetch_list_signature(HttpClient& client, const std::string& list_url, const HttpRequestOptions& options) {
    const std::string url = signature_url(list_url);
    std::string signature;
    try {
        (void)client.get_streamed(
            url,
            [&](std::string_view block) {
                signature.append(block);
                // Returning false past 4096 bytes asks the client to stop; the catch below tells
                // that case apart from other failures by the size collected so far.
                return signature.size() <= SIGNATURE_SIZE_LIMIT;
            },
            options);
    } catch (const HttpError& error) {
        if (signature.size() > SIGNATURE_SIZE_LIMIT) {
            throw std::runtime_error(fmt::format("the signature {} is not a signature (too large)", url));
        }
        throw std::runtime_error(fmt::format("the signature {} is missing: {}", url, error.what()));
    }
    return signature;
}

}  // namespace dorazo
