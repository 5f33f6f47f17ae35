/*
 * Fetches a URL whole into memory through a streaming callback that stops the transfer as soon as
 * the body would pass a byte limit.
 */
#include "app/bounded_fetch.h"

#include <fmt/format.h>

namespace dorazo {

HttpResponse get_bounded(HttpClient& client, const std::string& url, std::uint64_t limit,
                         const HttpRequestOptions& options) {
    std::string body;
    HttpResponse response = client.get_streamed(
        url,
        [&](std::string_view block) {
            // Comparing with the room left cannot overflow, since body never exceeds limit: with
            // limit 10 and 8 bytes held, a 3-byte block throws.
            if (block.size() > limit - body.size()) {
                throw BodyTooLarge(fmt::format("{} sent more than {} bytes", url, limit));
            }
            body.append(block);
            return true;
        },
        options);
    response.body = std::move(body);
    return response;
}

}  // namespace dorazo
