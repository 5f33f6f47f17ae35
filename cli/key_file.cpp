/*
 * Decides from a key file's mode and owner whether it may sign, returning the refusal with the
 * commands that fix it.
 */
#include "cli/key_file.h"

#include <fmt/format.h>

namespace dorazo::cli {

std::optional<std::string> key_file_refusal(Platform platform, std::string_view shown, const KeyFileFacts& facts) {
    if (platform == Platform::Windows) {
        return std::nullopt;
    }
    // Ownership is checked first, so a key both foreign and open reports only the owner.
    if (facts.owner != facts.user) {
        return fmt::format(
            "the private key {} belongs to another user (uid {}; you are uid {}): whoever owns it can read or "
            "replace it. Sign with a key file of your own (chown {} {}, then chmod 600 {})",
            shown, facts.owner, facts.user, facts.user, shown, shown);
    }
    // Mode 0640 gives 0640 & 077 = 040 and is refused; 0600 gives 0 and passes.
    if ((facts.mode & 077U) != 0) {
        return fmt::format(
            "the private key {} is open to its group or others (mode {:04o}): anyone who can read it signs "
            "releases every keyed player installs. Make it its owner's alone: chmod 600 {}",
            shown, facts.mode & 07777U, shown);
    }
    return std::nullopt;
}

}  // namespace dorazo::cli
