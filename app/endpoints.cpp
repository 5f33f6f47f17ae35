#include "app/endpoints.h"

#include <cstdlib>

#include "app/constants.h"

namespace dorazo {

namespace {

void override_from_environment(std::string& value, const char* name) {
    if (const char* text = std::getenv(name); text != nullptr && *text != '\0') {
        value = text;
    }
}

}  // namespace

std::string Endpoints::csv_url() const { return patch_download_url + std::string(CSV_FILENAME); }
std::string Endpoints::arc_url() const { return patch_download_url + std::string(ARC_FILENAME); }
std::string Endpoints::version_url() const { return patch_download_url + std::string(VERSION_FILENAME); }

Endpoints default_endpoints() {
    return Endpoints{PATCH_DOWNLOAD_URL, PATCH_NOTES_RSS_URL, WIKI_STATUS_URL, WEBSITE_URL,
                     FORUMS_URL,         WIKI_URL,            COMMUNITY_INVITE_URL};
}

Endpoints configured_endpoints() {
    Endpoints from_environment = default_endpoints();
    override_from_environment(from_environment.patch_download_url, "DORAZO_PATCH_DOWNLOAD_URL");
    override_from_environment(from_environment.patch_notes_rss_url, "DORAZO_PATCH_NOTES_RSS_URL");
    override_from_environment(from_environment.wiki_status_url, "DORAZO_WIKI_STATUS_URL");
    if (!from_environment.patch_download_url.empty() && from_environment.patch_download_url.back() != '/') {
        from_environment.patch_download_url += '/';
    }
    return from_environment;
}

}  // namespace dorazo
