#pragma once
// The two client files every patch run writes: eqhost.txt (which login server
// the client uses) and eqclient.ini (only its Sound key is managed).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/platform.h"

namespace dorazo {

// Writes "[LoginServer]" LF "Host=<endpoint>" (no final line end) in text mode;
// the EQEmu endpoint when use_eqemu equals 1. Written beside the file and
// renamed over it. Patch worker thread; never throws: a failure is logged
// and returned as the logged text ("Failed to configure eqhost.txt: ...").
std::optional<std::string> configure_eqhost(const std::filesystem::path& eqhost_file,
                                            const nlohmann::ordered_json& use_eqemu);

// Creates eqclient.ini from the built-in default when missing, then sets every
// Sound= line (or appends one) to TRUE when enable_sound equals 1, else FALSE.
// The rewrite goes beside the file and is renamed over it; a file that cannot
// be read or decoded is left exactly as it was. Patch worker thread; never
// throws: a failure is logged and returned as the logged text.
std::optional<std::string> configure_eqclient(const std::filesystem::path& eqclient_file,
                                              const nlohmann::ordered_json& enable_sound);

// Throws std::runtime_error with read_only_explanation when `path` is an
// existing file that is read-only (not writable by this process, or with no
// write permission bit at all), as a write in place would be refused; a
// rename over it would not be, so every replace-by-rename asks this first.
// Nothing there is no error. On Windows: the read-only attribute.
void refuse_read_only_target(const std::filesystem::path& path);

// Why a read-only file was left as it is, and how the player makes it
// writable on that platform: "<path> is read-only: clear ...".
[[nodiscard]] std::string read_only_explanation(Platform platform, std::string_view path);

// The bytes of eqhost.txt on a platform (its line end in the middle).
[[nodiscard]] std::string eqhost_file_bytes(Platform platform, const nlohmann::ordered_json& use_eqemu);

// The bytes of a freshly created eqclient.ini on a platform (1304 on Windows).
[[nodiscard]] std::string default_eqclient_file_bytes(Platform platform);

// eqclient.ini with its Sound set: `raw` is the file as read (any line ends),
// `value` is "TRUE" or "FALSE"; the result is in the platform's line ends.
struct SoundRewrite {
    std::string bytes;
    int replaced_lines = 0;  // Sound= lines replaced in place
    bool appended = false;   // no Sound= line existed, one was added at the end
};
[[nodiscard]] SoundRewrite eqclient_with_sound(Platform platform, std::string_view raw, std::string_view value);

}  // namespace dorazo
