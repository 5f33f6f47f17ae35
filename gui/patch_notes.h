#pragma once
// The patch-notes feed and the wiki check, without any widget: the window
// (gui.cpp) calls these and shows the results.

#include <string>

namespace dorazo {

// Fetches the RSS 2.0 or Atom feed and returns the patch-notes HTML
// ("<h2>Latest Patch Notes</h2><p><a href=\"link\" target=\"_blank\">title</a></p>..."),
// "No patch notes to display." for a feed without entries, or "Unable to fetch
// patch notes." after logging the failure. Never throws.
[[nodiscard]] std::string fetch_patch_notes_html(const std::string& feed_url);

// The wiki check's request (5 s limit): true when the final status is 200;
// other statuses are silent; failures log "Error while checking wiki site
// status: {error}". Never throws.
[[nodiscard]] bool wiki_answers_ok(const std::string& status_url);

}  // namespace dorazo
