#pragma once
// HTTP GET behind one small class, so that a platform can swap the transport
// (libcurl here, WinHTTP on Windows) without touching callers.
//
// One HttpClient is one connection cache: it keeps its connection open
// between requests. It is not thread-safe; each download worker keeps its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorazo {

struct HttpResponse {
    long status = 0;
    // Headers of the final response as sent, "" when absent.
    std::string content_type;
    std::string etag;
    std::string last_modified;
    std::string content_range;
    std::string content_length;
    // The Content-Encoding header as sent, "" when absent. A body the
    // transport decoded (BodyEncoding::Gzip) may still name its coding here.
    std::string content_encoding;
    std::string body;  // empty for streamed requests
};

// The codings a request accepts for its body ("Accept-Encoding").
enum class BodyEncoding {
    Unstated,  // no Accept-Encoding: the transport's default
    // The bytes as they are ("identity"): for files checked against a digest
    // and resumed by range, which a coding would change.
    Identity,
    // gzip allowed ("gzip"), decoded by the transport: the receiver and every
    // bound on the body see the decoded bytes, so a compressed bomb is cut
    // like a body that never ends.
    Gzip,
};

struct HttpRequestOptions {
    std::chrono::seconds connect_timeout{10};
    // The longest wait for data once connected (no bytes at all for this long
    // ends the request); zero means no limit.
    std::chrono::seconds read_timeout{10};
    // A limit on the whole request; zero means none.
    std::chrono::seconds total_timeout{0};
    // A body arriving at fewer than minimum_speed bytes a second, measured
    // over each minimum_speed_window from the moment the connection is ready,
    // ends the request as interrupted. A zero window means no such limit.
    std::uint64_t minimum_speed = 0;
    std::chrono::milliseconds minimum_speed_window{0};
    bool follow_redirects = true;
    // A final status from 400 to 599 raises HttpError.
    bool fail_on_error_status = true;
    // Asked about once a second, also while no data arrives; true stops the
    // request, which then throws HttpError with aborted() set. Lets a
    // cancellation end a stalled transfer at once instead of after its time limit.
    std::function<bool()> stop_requested;
    // Sent with the request besides the transport's own ({"Range", "bytes=10-"}).
    std::vector<std::pair<std::string, std::string>> headers;
    BodyEncoding accept_encoding = BodyEncoding::Unstated;
    // Told the final response's status and headers (its body still empty)
    // before the first body byte is handed on, or at the end of an empty
    // body; not called for an error status that raises. Like the receiver it
    // may throw, which stops the transfer and reaches the caller as itself.
    std::function<void(const HttpResponse&)> on_head;
};

// A failed request: no connection, a time limit, an error status (status()
// then holds it), or a stream the receiver stopped (aborted()).
class HttpError : public std::runtime_error {
public:
    enum class Kind {
        Other,
        Aborted,      // stopped by the receiver or by stop_requested
        Interrupted,  // the connection broke, fell silent or crawled after the request went out
        Unreachable,  // no connection: refused, the name did not resolve, or connecting timed out
    };
    HttpError(const std::string& message, long status = 0, Kind kind = Kind::Other, std::string retry_after = {})
        : std::runtime_error(message), status_(status), kind_(kind), retry_after_(std::move(retry_after)) {}
    [[nodiscard]] long status() const { return status_; }
    [[nodiscard]] bool aborted() const { return kind_ == Kind::Aborted; }
    // Reset, closed before the body was whole, or no data within the wait
    // for data: the same request may well succeed a moment later.
    [[nodiscard]] bool interrupted() const { return kind_ == Kind::Interrupted; }
    // Refused, an unknown name or a connect time-out: the server could not be
    // reached at all (after a dropped connection, often a moment's outage).
    [[nodiscard]] bool unreachable() const { return kind_ == Kind::Unreachable; }
    // The error response's Retry-After header as sent, "" when absent.
    [[nodiscard]] const std::string& retry_after() const { return retry_after_; }

private:
    long status_;
    Kind kind_;
    std::string retry_after_;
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

// Asks every cache between the program and the server (a CDN, a caching
// proxy) to revalidate with the origin before it answers
// ("Cache-Control: no-cache"): for what the server changes at the same
// address, the lists, their signatures and version.txt.
void ask_caches_to_revalidate(HttpRequestOptions& options);

// How every list is asked for (the release statement, the file list, the
// retired-file list, their signatures, version.txt): what the server changes
// at the same address. Returns the address to request, `address` with a
// query no cache has seen ("?t=<seconds>-<random>"), since many caches
// ignore a request's no-cache; adds no-cache for those that honour it, and
// accepts gzip (a list shrinks about fourfold). Game files keep their
// digest-keyed addresses and never come through here.
[[nodiscard]] std::string list_request(std::string_view address, HttpRequestOptions& options);

// True for a status that reports a failure (4xx and 5xx).
[[nodiscard]] bool status_is_error(long status);

// Percent-encodes the UTF-8 bytes of a path: ASCII letters, digits, "_", ".",
// "-", "~" and "/" stay; every other byte becomes "%" and two uppercase hex digits.
[[nodiscard]] std::string percent_encode_path(std::string_view path);

// The wait a Retry-After header asks for in whole seconds; nothing for an
// empty or malformed value or for the HTTP-date form, which needs a clock
// shared with the server.
[[nodiscard]] std::optional<std::chrono::seconds> parse_retry_after(std::string_view value);

}  // namespace dorazo
