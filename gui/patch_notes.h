#pragma once
// The patch-notes feed and the wiki check, without any widget: the window
// (gui.cpp) calls these and shows the results.

#include <cstddef>
#include <functional>
#include <string>

namespace dorazo {

// The most a feed may bring, and the most its patch notes may weigh: a
// forum's category feed is a few tens of kilobytes.
inline constexpr std::size_t MAX_FEED_BYTES = 4 * 1024 * 1024;

// The most entries the notes show; a link to the feed's page leads to the rest.
inline constexpr std::size_t MAX_PATCH_NOTES_ENTRIES = 200;

// Fetches the RSS 2.0 or Atom feed and returns the patch-notes HTML
// ("<h2>Latest Patch Notes</h2><p><a href=\"link\" target=\"_blank\">title</a></p>..."),
// "No patch notes to display." for a feed without entries, or "Unable to fetch
// patch notes." after logging the failure. Titles and links are text: their
// markup characters are escaped, so the notes show exactly what the forum
// wrote. The first MAX_PATCH_NOTES_ENTRIES entries are shown, then a link to
// the feed's own page; a title is cut after 300 characters. A feed that is
// too large, nests too deep or is in an encoding that cannot be decoded is a
// failure. Any thread; `stop_requested`, asked about once a second, ends the
// request early (a window that closes). Never throws.
[[nodiscard]] std::string fetch_patch_notes_html(const std::string& feed_url,
                                                 const std::function<bool()>& stop_requested = {});

// The wiki check's request (5 s limit): true when the final status is 200;
// other statuses are silent; failures log "Error while checking wiki site
// status: {error}". Never throws.
// Any thread; `stop_requested` as for the feed.
[[nodiscard]] bool wiki_answers_ok(const std::string& status_url, const std::function<bool()>& stop_requested = {});

}  // namespace dorazo
