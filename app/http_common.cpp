/*
 * Helpers for HTTP requests. They mark a list request so that caches revalidate and its address is
 * unique, percent-encode paths, classify error statuses and parse Retry-After values. list_request
 * changes the caller's options in place: it adds Cache-Control and asks for gzip. It then returns
 * the address with a t= query parameter appended.
 */
#include "app/http_client.h"
#include "app/text.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <random>

#include <fmt/format.h>

namespace dorazo {

// A Cache-Control header the caller already set is left as it is; the name match is exact and
// case-sensitive.
void ask_caches_to_revalidate(HttpRequestOptions& options) {
    const bool asked = std::any_of(options.headers.begin(), options.headers.end(),
                                   [](const auto& header) { return header.first == "Cache-Control"; });
    if (!asked) {
        options.headers.emplace_back("Cache-Control", "no-cache");
    }
}

std::string list_request(std::string_view address, HttpRequestOptions& options) {
    ask_caches_to_revalidate(options);
    options.accept_encoding = BodyEncoding::Gzip;
    // The time alone repeats within a second and across players; the random
    // part makes each address one no cache has stored.
    thread_local std::mt19937_64 random{std::random_device{}()};
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // The separator is '&' when the address already has a query, so "list?v=2" becomes
    // "list?v=2&t=<seconds>-<16 hex digits>".
    return fmt::format("{}{}t={}-{:016x}", address, address.find('?') == std::string_view::npos ? '?' : '&',
                       seconds.count(), random());
}

std::string percent_encode_path(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(path.size());
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        // Only unreserved characters and '/' pass through, so path separators survive. Every other
        // byte, including each byte of a UTF-8 sequence, becomes %XX in uppercase hex; a space
        // becomes %20.
        const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
                          byte == '_' || byte == '.' || byte == '-' || byte == '~' || byte == '/';
        if (kept) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += hex[byte >> 4];
            encoded += hex[byte & 0x0F];
        }
    }
    return encoded;
}

bool status_is_error(long status) { return status >= 400 && status <= 599; }

std::optional<std::chrono::seconds> parse_retry_after(std::string_view value) {
    value = trim_blanks(value);
    long long seconds = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
    // Only a whole non-negative number of seconds is accepted: "120" gives 120s, while "12s",
    // "-5", "" and an HTTP-date all give nullopt.
    if (value.empty() || error != std::errc() || end != value.data() + value.size() || seconds < 0) {
        return std::nullopt;
    }
    return std::chrono::seconds(seconds);
}

}  // namespace dorazo
