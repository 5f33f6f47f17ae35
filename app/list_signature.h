#pragma once
// The signatures the server publishes beside its lists: the list's address
// plus ".sig", fetched with the list by a build that carries a public key.

#include <string>
#include <string_view>

#include "app/http_client.h"

namespace dorazo {

// The address of the signature of the list at `list_url`.
[[nodiscard]] std::string signature_url(std::string_view list_url);

// Fetches the signature of the list at `list_url` over `client`. Throws
// std::runtime_error naming the signature when it is missing or cannot be fetched.
[[nodiscard]] std::string fetch_list_signature(HttpClient& client, const std::string& list_url,
                                               const HttpRequestOptions& options);

}  // namespace dorazo
