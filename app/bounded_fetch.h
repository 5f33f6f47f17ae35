#pragma once
// A body fetched whole into memory, up to a bound: how the server's lists and
// the release statement are fetched, so that a server that never stops
// sending fills neither memory nor the disk.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "app/http_client.h"

namespace dorazo {

// More bytes arrived than the caller takes; the transfer was stopped there.
class BodyTooLarge : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// GET `url` with the whole body in memory, stopping the transfer as soon as
// the body passes `limit` bytes. Throws HttpError for the transfer's failures
// and BodyTooLarge ("{url} sent more than {limit} bytes").
[[nodiscard]] HttpResponse get_bounded(HttpClient& client, const std::string& url, std::uint64_t limit,
                                       const HttpRequestOptions& options);

}  // namespace dorazo
