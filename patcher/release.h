#pragma once
// What a build with the operator's key remembers of the releases it took, and
// the rules a signed release statement must pass besides its signature: no
// going back to an older release, no second content for one sequence, no
// release past its expiry.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/release_statement.h"

namespace dorazo {

// The last release accepted: its sequence and the SHA-256 of its statement's bytes.
struct AcceptedRelease {
    std::uint64_t sequence = 0;
    std::string statement_sha256;
    friend bool operator==(const AcceptedRelease&, const AcceptedRelease&) = default;
};

// The file that keeps it, in the configuration directory.
inline constexpr std::string_view RELEASE_STATE_FILENAME = "release_state.json";

// The accepted release kept in `path`, nullopt when there is none yet. Throws
// std::runtime_error naming the file when it cannot be read or is malformed:
// without it a replayed older release could not be told, so nothing is taken.
[[nodiscard]] std::optional<AcceptedRelease> load_accepted_release(const std::filesystem::path& path);

// Keeps `release` in `path` (written beside it and renamed over it). Throws on failure.
void save_accepted_release(const std::filesystem::path& path, const AcceptedRelease& release);

// Why a statement whose signature verified is still refused, or nullopt when
// it is taken: a sequence below the last accepted one, the last sequence with
// other bytes, or an expiry more than the clock-skew allowance before `now`.
[[nodiscard]] std::optional<std::string> release_refusal(const ReleaseStatement& statement,
                                                         std::string_view statement_sha256,
                                                         const std::optional<AcceptedRelease>& last,
                                                         std::chrono::sys_seconds now);

}  // namespace dorazo
