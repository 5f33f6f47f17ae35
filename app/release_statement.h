#pragma once
// The release statement: what the operator signs when publishing, and the one
// thing a build with the operator's key trusts. A JSON object beside the
// lists (dorazo_release.json, its signature in dorazo_release.json.sig), keys
// in this order:
//
//   "type": "dorazo-release-statement"   what the bytes are, so that no other signed file passes for it
//   "version": 1                         the form of the statement
//   "sequence": n                        grows with every publish and refresh
//   "issued", "expires": "YYYY-MM-DDTHH:MM:SSZ" (UTC)
//   "file_list": {"name": "viruro_rorovovu.csv", "sha256": hex, "size": n}
//   "retired_list": {"name": "davoze_zozodur.csv", "sha256": hex, "size": n}
//   "files": {"<path as the file list's first column>": {"sha256": hex, "size": n}, ...}
//     a large file's entry also pins its block index (app/block_index.h):
//     "blocks": {"size": block size, "sha256": hex, "length": n}; patchers
//     that know nothing of it ignore the member.
//
// The signature covers the statement's exact bytes; the patcher parses only
// bytes whose signature it has checked.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorazo {

inline constexpr std::string_view RELEASE_STATEMENT_TYPE = "dorazo-release-statement";
inline constexpr std::uint64_t RELEASE_STATEMENT_VERSION = 1;
// How long a statement holds when the operator gives nothing else: a daily
// refresh keeps a week's slack for a server that cannot be reached meanwhile.
inline constexpr std::chrono::days RELEASE_VALIDITY{7};
// A statement that expired this recently still counts: players' clocks run a
// little fast or slow.
inline constexpr std::chrono::minutes CLOCK_SKEW_ALLOWANCE{10};

// The block index of a large file as the statement pins it: the block size,
// and the SHA-256 and length of the index's bytes.
struct PinnedBlockIndex {
    std::uint32_t block_size = 0;
    std::string sha256;
    std::uint64_t length = 0;
    friend bool operator==(const PinnedBlockIndex&, const PinnedBlockIndex&) = default;
};

// A published file as the statement names it: its SHA-256 (64 lowercase hex
// digits) and its size in bytes; a large one its block index too.
struct ReleasedFile {
    std::string sha256;
    std::uint64_t size = 0;
    std::optional<PinnedBlockIndex> blocks = std::nullopt;
    friend bool operator==(const ReleasedFile&, const ReleasedFile&) = default;
};

struct ReleaseStatement {
    std::uint64_t sequence = 0;
    std::chrono::sys_seconds issued{};
    std::chrono::sys_seconds expires{};
    ReleasedFile file_list;     // named CSV_FILENAME
    ReleasedFile retired_list;  // named ARC_FILENAME
    // Every listed file, by its path as the file list's first column gives it, in list order.
    std::vector<std::pair<std::string, ReleasedFile>> files;
};

// The statement's bytes as they are signed and published (pretty-printed
// JSON, a line feed at the end).
[[nodiscard]] std::string release_statement_text(const ReleaseStatement& statement);

// Reads a statement. Throws std::runtime_error saying what is wrong: not
// JSON, another type or version, a missing or malformed value, list names
// other than the server's, an expiry before the issue.
[[nodiscard]] ReleaseStatement parse_release_statement(std::string_view text);

// What the statement says of `bytes`.
[[nodiscard]] ReleasedFile released_file_of(std::string_view bytes);

// "YYYY-MM-DDTHH:MM:SSZ".
[[nodiscard]] std::string utc_text(std::chrono::sys_seconds when);
// The time of a text in exactly that form, or nullopt.
[[nodiscard]] std::optional<std::chrono::sys_seconds> parse_utc_text(std::string_view text);

// The sequence of a statement made at `now` after one with `previous`: the
// next number, but never below the seconds since 1970, so that a server folder
// made afresh (its last statement lost) still publishes above everything the
// players have accepted. nullopt when `previous` is the last number there is:
// the sequence never wraps to a small number every keyed player refuses.
[[nodiscard]] std::optional<std::uint64_t> next_release_sequence(std::optional<std::uint64_t> previous,
                                                                 std::chrono::sys_seconds now);

}  // namespace dorazo
