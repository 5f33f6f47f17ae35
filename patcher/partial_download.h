#pragma once
// A download kept across runs: the partial file in the folder of in-flight
// downloads and, beside it, a small record of what its bytes are (the listed
// path and the digests they must end with) and what they were fetched under
// (the address and the server's validator). A later run that wants the same
// file with the same digests asks for the rest with Range and If-Range. The
// record is written before the first byte of a body reaches the partial, and
// only for an answer that has a validator, so after a kill at any moment the
// partial's length on disk is what counts; a partial without its record, or a
// record without its partial, is never resumed.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "patcher/patcher.h"

namespace dorazo {

struct PartialRecord {
    std::string path;     // as the list gives it
    std::string address;  // the address its bytes came from
    std::string md5;      // the list's digest
    std::optional<std::string> sha256;    // the release statement's, when it gives one
    std::optional<std::uint64_t> size;    // likewise
    std::string etag;      // of the answer the bytes came from; may be weak or empty
    std::string if_range;  // its strong ETag, else its Last-Modified; never empty
    friend bool operator==(const PartialRecord&, const PartialRecord&) = default;
};

// The record beside a partial: "<partial name>.json".
[[nodiscard]] std::filesystem::path partial_record_path(const std::filesystem::path& partial);

// True when the record describes the download of `entry` (same path, digests
// and size).
[[nodiscard]] bool record_matches(const PartialRecord& record, const FileEntry& entry);

[[nodiscard]] std::string partial_record_text(const PartialRecord& record);
// The record `text` holds; nullopt when it is not a whole, well-formed one.
[[nodiscard]] std::optional<PartialRecord> parse_partial_record(std::string_view text);

// Writes the record atomically (the old one or the new one, never half of
// either). Throws std::system_error.
void write_partial_record(const std::filesystem::path& partial, const PartialRecord& record);
// The record of `partial`; nullopt when it is missing or cannot be read.
[[nodiscard]] std::optional<PartialRecord> read_partial_record(const std::filesystem::path& partial);
// Removes a partial and its record, ignoring failures.
void remove_partial(const std::filesystem::path& partial) noexcept;

// Keeps in `incoming` only the partials a later download may resume: each
// with its record, named for its file and digests, and listed in `wanted`
// (a listed path, normalised as staged_relative_path does, with the digest
// the current list gives it). Everything else there goes: a partial of a
// file no longer listed or of an older digest, a partial or record without
// its other half, and any stray name. Never call it while a download of the
// folder is in flight. Failures are logged.
void prune_partial_downloads(const std::filesystem::path& incoming,
                             const std::map<std::filesystem::path, std::string>& wanted);

}  // namespace dorazo
