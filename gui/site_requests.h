#pragma once
// The window's requests to the project's sites (the feed, the wiki, the
// version file) share one shape: a short wait for the connection, a limit on
// the whole request, and an early end when the window closes.

#include <chrono>
#include <functional>
#include <utility>

#include "app/http_client.h"

namespace dorazo {

// Five seconds to connect and `limit` for the whole request; `stop_requested`
// (asked about once a second) ends it early.
[[nodiscard]] inline HttpRequestOptions site_request_options(std::chrono::seconds limit,
                                                             std::function<bool()> stop_requested) {
    HttpRequestOptions options;
    options.connect_timeout = std::chrono::seconds(5);
    options.read_timeout = limit;
    options.total_timeout = limit;
    options.stop_requested = std::move(stop_requested);
    return options;
}

}  // namespace dorazo
