#pragma once
// HTTP GET behind one small class, so that a platform can swap the transport
// (libcurl here, WinHTTP on Windows) without touching callers.
//
// One HttpClient is one connection cache: it keeps its connection open
// between requests. It is not thread-safe; each download worker keeps its own.

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace dorazo {

struct HttpRequestOptions {
    std::chrono::seconds connect_timeout{10};
    // The longest wait for data once connected (no bytes at all for this long
    // ends the request); zero means no limit.
    std::chrono::seconds read_timeout{10};
    // A limit on the whole request; zero means none.
    std::chrono::seconds total_timeout{0};
    bool follow_redirects = true;
    // A final status from 400 to 599 raises HttpError.
    bool fail_on_error_status = true;
    // Asked about once a second, also while no data arrives; true stops the
    // request, which then throws HttpError with aborted() set. Lets a
    // cancellation end a stalled transfer at once instead of after its time limit.
    std::function<bool()> stop_requested;
};

struct HttpResponse {
    long status = 0;
    std::string content_type;  // the Content-Type header as sent, "" when absent
    std::string body;          // empty for streamed requests
};

// A failed request: no connection, a time limit, an error status (status()
// then holds it), or a stream the receiver stopped (aborted()).
class HttpError : public std::runtime_error {
public:
    HttpError(const std::string& message, long status = 0, bool aborted = false)
        : std::runtime_error(message), status_(status), aborted_(aborted) {}
    [[nodiscard]] long status() const { return status_; }
    [[nodiscard]] bool aborted() const { return aborted_; }

private:
    long status_;
    bool aborted_;
};

class HttpClient {
public:
    HttpClient();
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // GET with the whole body in memory. Throws HttpError.
    HttpResponse get(const std::string& url, const HttpRequestOptions& options = {});

    // Receives the body's bytes as they arrive, in large blocks; `receive`
    // returns false to stop the transfer, which then throws HttpError with
    // aborted() set. An exception `receive` throws stops the transfer and
    // reaches the caller as itself. Error statuses are raised before any byte
    // is handed on. Throws HttpError.
    HttpResponse get_streamed(const std::string& url, const std::function<bool(std::string_view)>& receive,
                              const HttpRequestOptions& options = {});

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Percent-encodes the UTF-8 bytes of a path: ASCII letters, digits, "_", ".",
// "-", "~" and "/" stay; every other byte becomes "%" and two uppercase hex digits.
[[nodiscard]] std::string percent_encode_path(std::string_view path);

}  // namespace dorazo
