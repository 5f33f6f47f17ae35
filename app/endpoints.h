#pragma once
// The server addresses the program talks to at run time.
//
// They default to the built-in constants. Developers, tests, benchmarks and the
// demo point the program at another server without rebuilding: in process by
// handing a Patcher (or the update check) other addresses, or through the
// environment:
//   DORAZO_PATCH_DOWNLOAD_URL   base of the patch server, ending in "/"
//   DORAZO_PATCH_NOTES_RSS_URL  the patch-notes feed
//   DORAZO_WIKI_STATUS_URL      the address of the wiki check
// The file-list, retired-file and version addresses are always derived from
// the base address, exactly as the built-in ones are.

#include <string>

namespace dorazo {

struct Endpoints {
    std::string patch_download_url;  // ends in "/"
    std::string patch_notes_rss_url;
    std::string wiki_status_url;
    std::string website_url;
    std::string forums_url;
    std::string wiki_url;
    std::string community_invite_url;

    [[nodiscard]] std::string csv_url() const;
    [[nodiscard]] std::string arc_url() const;
    [[nodiscard]] std::string version_url() const;
};

// The built-in addresses, ignoring the environment.
[[nodiscard]] Endpoints default_endpoints();

// The addresses start-up hands the program: the built-in ones with the
// environment's overrides. Any thread.
[[nodiscard]] Endpoints configured_endpoints();

}  // namespace dorazo
