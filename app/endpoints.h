#pragma once
// The server addresses the program talks to at run time.
//
// They default to the built-in constants. Developers, tests, benchmarks and the
// demo point the program at another server without rebuilding: in process by
// handing a Patcher (or the update check) other addresses, or through the
// environment:
//   DORAZO_PATCH_DOWNLOAD_URL   base of the patch server, ending in "/"; several
//                               addresses separated by blanks are mirrors of
//                               it, tried in the order given
//   DORAZO_PATCH_NOTES_RSS_URL  the patch-notes feed
//   DORAZO_WIKI_STATUS_URL      the address of the wiki check
// The file-list, retired-file and version addresses are always derived from
// the base address, exactly as the built-in ones are.

#include <string>
#include <string_view>
#include <vector>

namespace dorazo {

struct Endpoints {
    std::string patch_download_url;  // ends in "/": the patch server, or its first mirror
    std::string patch_notes_rss_url;
    std::string wiki_status_url;
    std::string website_url;
    std::string forums_url;
    std::string wiki_url;
    std::string community_invite_url;
    // The patch server's further mirrors, each ending in "/", tried after
    // patch_download_url in this order. Each holds the same folder.
    std::vector<std::string> patch_mirror_urls;

    [[nodiscard]] std::string csv_url() const;
    [[nodiscard]] std::string arc_url() const;
    [[nodiscard]] std::string version_url() const;
    // Every base address of the patch server in the order they are tried,
    // each once: patch_download_url, then the further mirrors.
    [[nodiscard]] std::vector<std::string> patch_servers() const;
};

// The built-in addresses, ignoring the environment.
[[nodiscard]] Endpoints default_endpoints();

// The addresses start-up hands the program: the built-in ones with the
// environment's overrides. Any thread.
[[nodiscard]] Endpoints configured_endpoints();

// The base addresses in a text that names several, separated by blanks or
// tabs, in their order; each ends in "/" (one is added where missing).
[[nodiscard]] std::vector<std::string> split_base_addresses(std::string_view text);

// "http://HOST/" for each host of a text that names several, separated by
// blanks, tabs or ";" (a CMake list), in their order.
[[nodiscard]] std::vector<std::string> base_addresses_of_hosts(std::string_view hosts);

}  // namespace dorazo
