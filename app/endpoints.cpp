/*
 * Builds the server addresses from built-in constants, then lets environment variables replace the
 * patch server list and two single addresses. Both split_base_addresses and
 * base_addresses_of_hosts cut their text with split_at, then shape each piece into a base address
 * ending in a slash.
 */
#include "app/endpoints.h"

#include <algorithm>
#include <cstdlib>

#include "app/constants.h"

namespace dorazo {

namespace {

void override_from_environment(std::string& value, const char* name) {
    if (const char* text = std::getenv(name); text != nullptr && *text != '\0') {
        value = text;
    }
}

// The pieces of `text` between any of the `separators`, empty ones left out.
std::vector<std::string> split_at(std::string_view text, std::string_view separators) {
    std::vector<std::string> pieces;
    std::size_t start = 0;
    while (start < text.size()) {
        // find_first_of gives npos after the last separator, and min turns that into the text's
        // end. Tracing "a  b" with " " gives "a", skips an empty piece, then gives "b".
        const std::size_t end = std::min(text.find_first_of(separators, start), text.size());
        if (end > start) {
            pieces.emplace_back(text.substr(start, end - start));
        }
        start = end + 1;
    }
    return pieces;
}

}  // namespace

// Plain concatenation, so the base address must already end in "/".
std::string Endpoints::csv_url() const { return patch_download_url + std::string(CSV_FILENAME); }
std::string Endpoints::arc_url() const { return patch_download_url + std::string(ARC_FILENAME); }
std::string Endpoints::version_url() const { return patch_download_url + std::string(VERSION_FILENAME); }

std::vector<std::string> Endpoints::patch_servers() const {
    std::vector<std::string> servers{patch_download_url};
    for (const std::string& mirror : patch_mirror_urls) {
        // A mirror equal to the main address or to an earlier mirror is dropped; the first
        // occurrence keeps its place.
        if (std::find(servers.begin(), servers.end(), mirror) == servers.end()) {
            servers.push_back(mirror);
        }
    }
    return servers;
}

Endpoints default_endpoints() {
    return Endpoints{PATCH_DOWNLOAD_URL, PATCH_NOTES_RSS_URL, WIKI_STATUS_URL,
                     WEBSITE_URL,        FORUMS_URL,          WIKI_URL,
                     COMMUNITY_INVITE_URL, base_addresses_of_hosts(PATCH_MIRROR_HOSTS)};
}

Endpoints configured_endpoints() {
    Endpoints from_environment = default_endpoints();
    if (const char* text = std::getenv("DORAZO_PATCH_DOWNLOAD_URL"); text != nullptr) {
        // The first address becomes the base and the rest replace the built-in mirrors. A value of
        // only blanks yields no address and changes nothing.
        if (std::vector<std::string> addresses = split_base_addresses(text); !addresses.empty()) {
            from_environment.patch_download_url = addresses.front();
            from_environment.patch_mirror_urls.assign(addresses.begin() + 1, addresses.end());
        }
    }
    override_from_environment(from_environment.patch_notes_rss_url, "DORAZO_PATCH_NOTES_RSS_URL");
    override_from_environment(from_environment.wiki_status_url, "DORAZO_WIKI_STATUS_URL");
    return from_environment;
}

std::vector<std::string> split_base_addresses(std::string_view text) {
    std::vector<std::string> addresses = split_at(text, " \t");
    for (std::string& address : addresses) {
        // back() needs no emptiness check, because split_at never yields an empty piece.
        if (address.back() != '/') {
            address += '/';
        }
    }
    return addresses;
}

std::vector<std::string> base_addresses_of_hosts(std::string_view hosts) {
    std::vector<std::string> addresses = split_at(hosts, " \t;");
    for (std::string& address : addresses) {
        address = "http://" + address + "/";
    }
    return addresses;
}

}  // namespace dorazo
