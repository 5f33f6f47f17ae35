#include "app/http_client.h"
#include "app/text.h"

#include <charconv>

namespace dorazo {

void ask_caches_to_revalidate(HttpRequestOptions& options) {
    options.headers.emplace_back("Cache-Control", "no-cache");
}

std::string percent_encode_path(std::string_view path) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(path.size());
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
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
    if (value.empty() || error != std::errc() || end != value.data() + value.size() || seconds < 0) {
        return std::nullopt;
    }
    return std::chrono::seconds(seconds);
}

}  // namespace dorazo
