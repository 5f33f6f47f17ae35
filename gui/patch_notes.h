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

// Fetches the RSS 2.0 or Atom feed and returns the patch-notes HTML
// ("<h2>Latest Patch Notes</h2><p><a href=\"link\" target=\"_blank\">title</a></p>..."),
// "No patch notes to display." for a feed without entries, or "Unable to fetch
// patch notes." after logging the failure. A feed that is too large, nests
// too deep (its XML or the markup of its titles) or is in an encoding that
// cannot be decoded is a failure. Any thread; `stop_requested`, asked about
// once a second, ends the request early (a window that closes). Never throws.
[[nodiscard]] std::string fetch_patch_notes_html(const std::string& feed_url,
                                                 const std::function<bool()>& stop_requested = {});

// The wiki check's request (5 s limit): true when the final status is 200;
// other statuses are silent; failures log "Error while checking wiki site
// status: {error}". Never throws.
// Any thread; `stop_requested` as for the feed.
[[nodiscard]] bool wiki_answers_ok(const std::string& status_url, const std::function<bool()>& stop_requested = {});

}  // namespace dorazo
