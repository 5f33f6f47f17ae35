#pragma once
// The publisher's guards against a release that would break players'
// clients: names a Windows player cannot hold, links out of the client
// folder, a publish that would retire much of the client, signatures left
// from a signed release; and the checks of a server folder for the same.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace dorazo::cli {

// Why a Windows player's patcher could never create `path` (names separated
// by "/" or "\"), or nullopt: a name Windows keeps for a device (CON, PRN,
// AUX, NUL, COM1 to COM9, LPT1 to LPT9, with any extension), a name ending in
// a dot or a blank (Windows drops them), a character Windows refuses in a name
// (< > : " | ? *), bytes that are not UTF-8.
[[nodiscard]] std::optional<std::string> windows_name_refusal(std::string_view path);

// `path` for a message: bytes that are not UTF-8 written as \xNN.
[[nodiscard]] std::string shown_path(std::string_view path);

// A publish may retire up to this share of the previous list's files
// (1 / MASS_RETIRE_DIVISOR) without --allow-mass-retire.
inline constexpr std::size_t MASS_RETIRE_DIVISOR = 10;

// Why retiring `retired` of the `previous` list's files needs
// --allow-mass-retire, or nullopt when it does not.
[[nodiscard]] std::optional<std::string> mass_retire_refusal(std::size_t retired, std::size_t previous);

// Why the file at `file` (a link below `client_dir`) may not be published:
// its target lies outside the client folder. nullopt for a file that is no
// link, or a link to a file inside.
[[nodiscard]] std::optional<std::string> link_refusal(const std::filesystem::path& client_dir,
                                                      const std::filesystem::path& file);

// The signature files at the top of `server_dir`: names ending in ".sig"
// that are not game files of the list (`listed` holds the list's paths).
[[nodiscard]] std::vector<std::filesystem::path> signature_files(const std::filesystem::path& server_dir,
                                                                 const std::set<std::string>& listed);

struct ReleaseFindings {
    std::vector<std::string> problems;  // one line each; the folder would break clients
    std::vector<std::string> warnings;  // one line each; the server's set-up must see to them
};

// The checks of a server folder beyond its files: a file list without a row
// for each file of COMPLETE_RELEASE (the game, the first-use file), signatures that do not match their lists under
// `public_key_pem` (when given), a list without a signature beside signed
// ones, and retired paths that need the server to declare UTF-8.
[[nodiscard]] ReleaseFindings check_release(const std::filesystem::path& server_dir,
                                            const std::optional<std::string>& public_key_pem);

}  // namespace dorazo::cli
