// Placeholder: the feed reader and the wiki check land here.
#include "gui/patch_notes.h"

namespace dorazo {

std::string fetch_patch_notes_html(const std::string&) { return "No patch notes to display."; }
bool wiki_answers_ok(const std::string&) { return false; }

}  // namespace dorazo
