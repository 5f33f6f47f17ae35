#pragma once
// What a complete release holds: the names every file list must have a row
// for, at the top of the game folder. The publisher refuses a release without
// them, its check reports a server folder without them, and the patcher's
// message for a missing one is the one the publisher quotes to the operator.

#include <array>
#include <string>
#include <string_view>

#include "app/constants.h"

namespace dorazo {

struct RequiredReleaseFile {
    std::string_view name;
    // What every player meets when the list has no row for it.
    std::string_view without_it;
    // --allow-incomplete may publish without it: the game may never be left out.
    bool may_be_left_out = false;
};

// The patcher's message when the file list has no row for `name`, a file it
// must fetch itself (the first-use file on a first run or Repatch All).
[[nodiscard]] inline std::string no_list_entry_message(std::string_view name) {
    return "The file list has no entry for " + std::string(name);
}

inline constexpr std::array<RequiredReleaseFile, 2> COMPLETE_RELEASE = {{
    {EXE_FILE, "every player's patcher would retire the game from the client", false},
    {PATCH_ON_FIRST_USE_OR_REPATCH[0],
     "every player's first run and every Repatch All would log \"The file list has no entry for "
     "eqlsUIConfig.ini\" and end in an error",
     true},
}};

static_assert(PATCH_ON_FIRST_USE_OR_REPATCH.size() == 1 && PATCH_ON_FIRST_USE_OR_REPATCH[0] == "eqlsUIConfig.ini",
              "COMPLETE_RELEASE names the first-use file and quotes the patcher's message for it");

}  // namespace dorazo
