#include "cli/publish.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/block_index.h"
#include "app/complete_release.h"
#include "app/constants.h"
#include "app/csv.h"
#include "app/files.h"
#include "app/native_file.h"
#include "app/platform.h"
#include "app/safe_paths.h"
#include "app/text.h"
#include "cli/client_walk.h"
#include "cli/publish_rules.h"

namespace dorazo::cli {

namespace fs = std::filesystem;

namespace {

// The file list separates folders with "/": the Windows patcher reads both
// "/" and "\" as separators, the Linux and macOS ones only "/", and the
// download address is the path with "/" in every case.
constexpr std::string_view LIST_SEPARATOR = "/";

// A CSV field as the patcher's reader reads it back.
std::string csv_field(std::string_view value) {
    if (value.find_first_of(",\"\r\n") == std::string_view::npos) {
        return std::string(value);
    }
    std::string quoted = "\"";
    for (const char c : value) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    return quoted + "\"";
}

// Writes beside the target and renames over it: a patcher fetching the file
// meanwhile gets the old one or the new one, never half of one.
void write_replacing(const fs::path& target, std::string_view bytes) {
    fs::path temporary = target;
    temporary += ".publishing";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            throw fs::filesystem_error("cannot write", temporary, std::make_error_code(std::errc::io_error));
        }
    }
    fs::rename(temporary, target);
}

// One spelling per file for comparing lists: an older list may separate
// folders with "\", which names the same file as "/" for the patcher.
std::string same_file_key(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

// Game files copied beside their targets, put in place together once every
// copy is known to hold the bytes the lists name. Copies not put in place are
// removed: a refused or failed publish leaves the server's files as they were.
class PendingCopies {
public:
    PendingCopies() = default;
    ~PendingCopies() {
        for (std::size_t i = placed_; i < copies_.size(); ++i) {
            std::error_code error;
            fs::remove(copies_[i].first, error);
        }
    }
    PendingCopies(const PendingCopies&) = delete;
    PendingCopies& operator=(const PendingCopies&) = delete;

    // Where the copy for `target` goes until it is put in place.
    fs::path add(const fs::path& target) {
        fs::path temporary = target;
        temporary += ".publishing";
        copies_.emplace_back(temporary, target);
        return temporary;
    }

    // Renames every copy over its target, in the order added; returns how many.
    std::size_t put_in_place() {
        for (; placed_ < copies_.size(); ++placed_) {
            fs::rename(copies_[placed_].first, copies_[placed_].second);
        }
        return placed_;
    }

private:
    std::vector<std::pair<fs::path, fs::path>> copies_;  // temporary, target
    std::size_t placed_ = 0;
};

// The rows of a list on disk: field 1 as the patcher reads it (white space
// removed) and field 2 uppercased; nullopt when there is no such file.
struct ListRow {
    std::string path;
    std::string digest;
    std::size_t fields = 0;
};
std::optional<std::vector<ListRow>> read_list(const fs::path& file) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) {
        return std::nullopt;
    }
    std::vector<ListRow> rows;
    for (const CsvRecord& record : parse_csv(read_file_bytes(file))) {
        ListRow row;
        row.fields = record.size();
        if (!record.empty()) {
            row.path = std::string(trim_white_space(record[0]));
        }
        if (record.size() >= 2) {
            row.digest = ascii_upper(record[1]);
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

// The retired-file list's entries as the patcher reads them (first fields,
// taken exactly); an empty line would break every player's run.
std::vector<CsvRecord> read_retired(const fs::path& file) {
    std::error_code error;
    if (!fs::is_regular_file(file, error)) {
        return {};
    }
    return parse_csv(read_file_bytes(file), CsvOptions{.keep_line_ends_in_quotes = false});
}

bool is_hex_digest(std::string_view digest) {
    return digest.size() == 32 &&
           std::all_of(digest.begin(), digest.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); });
}

fs::path server_file(const fs::path& server_dir, const std::string& listed_path) {
    // The download address turns "\" into "/" on Windows, so a server serves
    // either form from the same folders.
    std::string path = listed_path;
    std::replace(path.begin(), path.end(), '\\', '/');
    return server_dir / to_fs_path(path);
}

bool is_inside(const fs::path& inner, const fs::path& outer) {
    const fs::path a = fs::weakly_canonical(inner);
    const fs::path b = fs::weakly_canonical(outer);
    auto [end, _] = std::mismatch(b.begin(), b.end(), a.begin(), a.end());
    return end == b.end();
}

// Writes `bytes` to `target` signed: the signature (the name plus ".sig")
// first, so that a patcher that finds the new file finds its signature too.
// Returns the signature's path.
fs::path write_signed(const fs::path& target, std::string_view bytes, const SigningKey& key) {
    fs::path signature = target;
    signature += ".sig";
    write_replacing(signature, key.sign(bytes));
    write_replacing(target, bytes);
    return signature;
}

std::chrono::sys_seconds now_in_seconds() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

std::uint64_t clock_sequence() { return next_release_sequence(std::nullopt, now_in_seconds()).value(); }

// The sequence a signed publish goes on from, or why it may not go on.
struct PreviousSequence {
    std::optional<std::uint64_t> sequence;  // nullopt: the clock's
    std::optional<std::string> refusal;
};

// Only a statement that `key` signed speaks for the sequence: whoever can
// write to the server folder without the key could otherwise plant one at the
// end of the range, and every later release would wrap to a number that every
// keyed player refuses. With `restart`, a statement that cannot go on yields
// to the clock's sequence.
PreviousSequence previous_sequence(const fs::path& server_dir, const SigningKey& key, bool restart) {
    const fs::path path = server_dir / to_fs_path(RELEASE_STATEMENT_FILENAME);
    std::error_code error;
    if (!fs::exists(fs::symlink_status(path, error))) {
        return {};
    }
    bool trusted = false;
    std::optional<std::uint64_t> sequence;
    try {
        const std::string text = read_file_bytes(path);
        fs::path signature_path = path;
        signature_path += ".sig";
        const std::string signature =
            fs::is_regular_file(signature_path, error) ? read_file_bytes(signature_path) : std::string();
        const bool signed_by_key = verify_signature(key.public_key(), text, signature);
        sequence = parse_release_statement(text).sequence;
        trusted = signed_by_key;
    } catch (const std::exception&) {
        // Unreadable, or no statement this program wrote: nothing to go on from.
    }
    if (restart) {
        return {trusted && sequence != std::numeric_limits<std::uint64_t>::max() ? sequence : std::nullopt,
                std::nullopt};
    }
    const std::string players = fmt::format(
        "--restart-sequence publishes at the clock's sequence ({}) instead; a keyed player who accepted a higher "
        "sequence refuses every release below it",
        clock_sequence());
    if (!trusted) {
        return {std::nullopt,
                fmt::format("the release statement {}{} is not signed by this key, so its sequence cannot be "
                            "trusted: whoever can write to the server folder could have planted it. {}",
                            from_fs_path(path), sequence ? fmt::format(" (sequence {})", *sequence) : "", players)};
    }
    if (sequence == std::numeric_limits<std::uint64_t>::max()) {
        return {std::nullopt, fmt::format("the release statement {} holds sequence {}, the last there is: no later "
                                          "release can be signed. {}",
                                          from_fs_path(path), *sequence, players)};
    }
    return {sequence, std::nullopt};
}

// The block indexes one publish leaves on the server: each large listed
// file's pin (for the release statement) and the names of every index in use.
struct PublishedIndexes {
    std::vector<std::optional<PinnedBlockIndex>> pins;  // by listed file
    std::set<std::string> in_use;                       // paths below the server folder, "/"-separated
};

// The bytes of the index at `target` when it is the index of a file of
// `size` bytes with `digest` in the current form; nullopt otherwise.
std::optional<std::string> good_index_at(const fs::path& target, std::uint64_t size, const std::string& digest) {
    std::error_code error;
    if (!fs::is_regular_file(fs::symlink_status(target, error)) ||
        fs::file_size(target, error) != block_index_length(size)) {
        return std::nullopt;
    }
    try {
        std::string bytes = read_file_bytes(target);
        const BlockIndex index = parse_block_index(bytes);
        if (index.file_size == size && index.file_digest == digest && index.block_size == BLOCK_SIZE) {
            return bytes;
        }
    } catch (const std::exception&) {
        // Written anew below.
    }
    return std::nullopt;
}

// Writes the block index of every listed file of BLOCK_INDEX_MIN_FILE_SIZE
// bytes or more, from the server's copy (the bytes players get), under the
// file's MD5 and, `with_sha256`, under its SHA-256. An index already there
// for the same digest is left as it is (its address names its content); only
// a damaged one is written again. Before the lists: a patcher that reads
// them finds the indexes they lead to.
PublishedIndexes write_block_indexes(const fs::path& server_dir, const std::vector<std::string>& listed,
                                     const std::vector<FileDigests>& hashed, bool with_sha256) {
    PublishedIndexes published;
    published.pins.resize(listed.size());
    for (std::size_t i = 0; i < listed.size(); ++i) {
        if (hashed[i].size < BLOCK_INDEX_MIN_FILE_SIZE) {
            continue;
        }
        std::optional<BlockIndex> computed;
        std::vector<std::pair<DigestAlgorithm, std::string>> kinds = {{DigestAlgorithm::md5, hashed[i].md5}};
        if (with_sha256) {
            kinds.emplace_back(DigestAlgorithm::sha256, hashed[i].sha256);
        }
        for (const auto& [kind, digest] : kinds) {
            const std::string name = block_index_path(kind, digest);
            const fs::path target = server_dir / to_fs_path(name);
            std::optional<std::string> bytes = good_index_at(target, hashed[i].size, digest);
            if (!bytes) {
                if (!computed) {
                    computed = index_file(server_file(server_dir, listed[i]));
                }
                BlockIndex index = *computed;
                index.digest_kind = kind;
                index.file_digest = digest;
                bytes = block_index_bytes(index);
                fs::create_directories(target.parent_path());
                write_replacing(target, *bytes);
            }
            published.in_use.insert(name);
            if (kind == DigestAlgorithm::sha256) {
                const ReleasedFile written = released_file_of(*bytes);
                published.pins[i] = PinnedBlockIndex{BLOCK_SIZE, written.sha256, written.size};
            }
        }
    }
    return published;
}

// Removes every file of the index folder that no listed file uses any more.
// After the lists and the statement are in place: a patcher that still reads
// the previous lists may fetch an index they name until then.
void remove_unused_indexes(const fs::path& server_dir, const std::set<std::string>& in_use) {
    const fs::path folder = server_dir / to_fs_path(BLOCK_INDEX_FOLDER);
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(folder, error))) {
        return;
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const std::string name = fmt::format("{}/{}", BLOCK_INDEX_FOLDER, from_fs_path(entry.path().filename()));
        if (in_use.count(name) == 0 && !entry.is_directory(error)) {
            fs::remove(entry.path());
        }
    }
}

// What is wrong with the block index a large file `file` of the server
// folder needs under its MD5 `md5` (missing, damaged, or of other bytes);
// nullopt when all is well or the file is too small to have one.
std::optional<std::string> block_index_problem(const fs::path& server_dir, const fs::path& file,
                                               const std::string& md5) {
    std::error_code error;
    const std::uintmax_t size = fs::file_size(file, error);
    if (error || size < BLOCK_INDEX_MIN_FILE_SIZE) {
        return std::nullopt;
    }
    const std::string name = block_index_path(DigestAlgorithm::md5, md5);
    const fs::path index_path = server_dir / to_fs_path(name);
    if (!fs::is_regular_file(index_path, error)) {
        return fmt::format("its block index {} is missing (publish again to write it)", name);
    }
    try {
        const BlockIndex published = parse_block_index(read_file_bytes(index_path));
        BlockIndex expected = index_file(file);
        expected.digest_kind = DigestAlgorithm::md5;
        expected.file_digest = md5;
        if (published != expected) {
            return fmt::format("its block index {} does not describe it (remove the index and publish again)", name);
        }
    } catch (const std::exception& failure) {
        return fmt::format("its block index {} cannot be used: {}", name, failure.what());
    }
    return std::nullopt;
}

// Puts the lists in place, and for a signed publish their signatures and the
// release statement, in the order a patcher fetching meanwhile needs: each
// signature before what it signs, the statement last (its rename commits the
// publish).
void commit_lists(PublishResult& result, const std::string& list_text, const std::string& retired_text,
                  const std::vector<std::string>& listed, const std::vector<FileDigests>& hashed,
                  const std::vector<std::optional<PinnedBlockIndex>>& pins, const SigningKey* key, std::optional<std::uint64_t> previous_sequence, const fs::path& server_dir) {
    if (key == nullptr) {
        write_replacing(result.retired_list, retired_text);
        write_replacing(result.file_list, list_text);
        return;
    }
    ReleaseStatement statement;
    const std::chrono::sys_seconds now = now_in_seconds();
    // The previous sequence is below the last there is: publish_client refused it otherwise.
    statement.sequence = next_release_sequence(previous_sequence, now).value();
    statement.issued = now;
    statement.expires = now + RELEASE_VALIDITY;
    statement.file_list = released_file_of(list_text);
    statement.retired_list = released_file_of(retired_text);
    for (std::size_t i = 0; i < listed.size(); ++i) {
        statement.files.emplace_back(listed[i], ReleasedFile{hashed[i].sha256, hashed[i].size, pins[i]});
    }
    result.signatures.push_back(write_signed(result.retired_list, retired_text, *key));
    result.signatures.push_back(write_signed(result.file_list, list_text, *key));
    result.release_statement = server_dir / to_fs_path(RELEASE_STATEMENT_FILENAME);
    result.signatures.push_back(write_signed(result.release_statement, release_statement_text(statement), *key));
    result.sequence = statement.sequence;
}

}  // namespace

std::optional<std::string> refusal_of(const std::string& path, const fs::path& game_dir) {
    if (path.empty()) {
        return "an empty path";
    }
    if (trim_white_space(path) != path) {
        return "blanks at the start or end, which the patcher removes";
    }
    if (!is_safe_server_path(game_dir, path)) {
        return "absolute or leading out of the game folder";
    }
    if (const std::string top = ascii_lower(path.substr(0, path.find_first_of("/\\")));
        top == ascii_lower(BLOCK_INDEX_FOLDER)) {
        return fmt::format("the top folder {} holds the server's block indexes", BLOCK_INDEX_FOLDER);
    }
    if (auto refusal = windows_name_refusal(path)) {
        return refusal;
    }
    const std::vector<CsvRecord> read_back = parse_csv(csv_field(path) + ",0\n");
    if (read_back.size() != 1 || read_back[0].empty() || trim_white_space(read_back[0][0]) != path) {
        return "the file list cannot hold it";
    }
    return std::nullopt;
}

PublishResult publish_client(const fs::path& client_dir, const fs::path& server_dir, const PublishProgress& progress,
                             const PublishOptions& options) {
    PublishResult result;
    if (is_inside(server_dir, client_dir) || is_inside(client_dir, server_dir)) {
        result.problems.push_back("the client folder and the server folder must not lie inside each other");
        return result;
    }
    std::vector<WalkedFile> files;
    try {
        WalkListing listing = list_client_folder(client_dir, WalkRules{});
        files = std::move(listing.files);
        for (const SkippedEntry& entry : listing.skipped) {
            if (options.skip_special) {
                result.skipped.push_back(fmt::format("Skipped: {}: {}", shown_path(entry.path), entry.reason));
            } else {
                result.problems.push_back(fmt::format("Refused: {}: {}, not a file (--skip-special leaves it out)",
                                                      shown_path(entry.path), entry.reason));
            }
        }
    } catch (const WalkError& error) {
        result.problems.push_back(fmt::format("Refused: {}", error.what()));
        return result;
    }
    const fs::path game_dir = fs::absolute(client_dir);
    std::vector<std::string> listed;
    for (const WalkedFile& file : files) {
        const std::string path = file.joined(LIST_SEPARATOR);
        if (const auto refusal = refusal_of(path, game_dir)) {
            result.problems.push_back(fmt::format("Refused: {}: {}", shown_path(path), *refusal));
        } else if (const auto link = link_refusal(client_dir, file.path)) {
            result.problems.push_back(fmt::format("Refused: {}: {}", path, *link));
        }
        listed.push_back(path);
    }
    for (const RequiredReleaseFile& required : COMPLETE_RELEASE) {
        const bool held = std::any_of(files.begin(), files.end(), [&](const WalkedFile& file) {
            return file.components.size() == 1 && file.components.front() == required.name;
        });
        if (!held && !(required.may_be_left_out && options.allow_incomplete)) {
            result.problems.push_back(fmt::format("Refused: the client folder {} has no {} at its top: {}{}",
                                                  from_fs_path(client_dir), required.name, required.without_it,
                                                  required.may_be_left_out
                                                      ? " (--allow-incomplete publishes without it)"
                                                      : ""));
        }
    }
    std::optional<std::uint64_t> sequence_to_follow;
    if (options.signing_key != nullptr) {
        PreviousSequence previous = previous_sequence(server_dir, *options.signing_key, options.restart_sequence);
        if (previous.refusal) {
            result.problems.push_back(fmt::format("Refused: {}", *previous.refusal));
        }
        sequence_to_follow = previous.sequence;
    }
    if (!result.problems.empty()) {
        return result;
    }

    // What this publish retires and which signatures it would leave, decided
    // before anything is written.
    result.file_list = server_dir / to_fs_path(CSV_FILENAME);
    result.retired_list = server_dir / to_fs_path(ARC_FILENAME);
    const std::vector<ListRow> previous = read_list(result.file_list).value_or(std::vector<ListRow>{});
    std::set<std::string> now_listed;
    for (const std::string& path : listed) {
        now_listed.insert(same_file_key(path));
    }
    // Retired: what the previous list held and this one does not. An entry
    // whose file is listed again leaves the retired-file list, or every run
    // would archive the file it has just downloaded.
    std::vector<std::string> retired;
    std::set<std::string> seen;
    for (const CsvRecord& record : read_retired(result.retired_list)) {
        if (!record.empty() && !record[0].empty() && now_listed.count(same_file_key(record[0])) == 0 &&
            seen.insert(record[0]).second) {
            retired.push_back(record[0]);
        }
    }
    std::set<std::string> previously_listed;
    for (const ListRow& row : previous) {
        if (!row.path.empty()) {
            previously_listed.insert(same_file_key(row.path));
        }
        if (!row.path.empty() && now_listed.count(same_file_key(row.path)) == 0 && seen.insert(row.path).second) {
            retired.push_back(row.path);
            result.newly_retired.push_back(row.path);
        }
    }
    if (!options.allow_mass_retire) {
        if (auto refusal = mass_retire_refusal(result.newly_retired.size(), previously_listed.size())) {
            result.problems.push_back(fmt::format("Refused: {}", *refusal));
        }
    }
    std::vector<fs::path> old_signatures =
        options.signing_key != nullptr ? std::vector<fs::path>{} : signature_files(server_dir, previously_listed);
    // The release statement goes with them, first: it names the lists this
    // publish replaces.
    if (const fs::path statement = server_dir / to_fs_path(RELEASE_STATEMENT_FILENAME);
        !old_signatures.empty() && fs::is_regular_file(fs::symlink_status(statement)) &&
        previously_listed.count(same_file_key(std::string(RELEASE_STATEMENT_FILENAME))) == 0) {
        old_signatures.insert(old_signatures.begin(), statement);
    }
    if (!old_signatures.empty() && !options.remove_signatures) {
        std::vector<std::string> names;
        for (const fs::path& signature : old_signatures) {
            names.push_back(from_fs_path(signature.filename()));
        }
        result.problems.push_back(fmt::format(
            "Refused: {} holds the signatures of a signed release ({}): an unsigned publish would leave them beside "
            "new lists, and every patcher that checks signatures would refuse the server. Publish with --sign "
            "KEY.pem, or give --remove-signatures.",
            from_fs_path(server_dir), fmt::join(names, ", ")));
    }
    if (!result.problems.empty()) {
        return result;
    }

    std::uintmax_t bytes_total = 0;
    std::vector<fs::path> paths;
    for (const WalkedFile& file : files) {
        bytes_total += file.size;
        paths.push_back(file.path);
    }
    std::size_t files_done = 0;
    std::uintmax_t bytes_done = 0;
    // A signed publish names every file by SHA-256 too, from the same read.
    const std::vector<FileDigests> hashed =
        hash_files_for_release(paths, options.signing_key != nullptr, [&](std::uintmax_t bytes) {
            ++files_done;
            bytes_done += bytes;
            if (progress) {
                progress(files_done, files.size(), bytes_done, bytes_total);
            }
        });
    std::vector<std::string> digests;
    for (const FileDigests& file : hashed) {
        digests.push_back(file.md5);
    }

    if (options.after_hashing) {
        options.after_hashing();
    }

    fs::create_directories(server_dir);
    std::map<std::string, std::string> previous_digests;
    for (const ListRow& row : previous) {
        previous_digests.emplace(same_file_key(row.path), row.digest);
    }

    // A file the previous list names with the same digest and size is kept
    // when the server's copy still hashes as the client's file does; any
    // other is copied anew.
    std::vector<bool> to_copy(files.size(), true);
    std::vector<std::size_t> kept;
    std::vector<fs::path> kept_on_server;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const fs::path target = server_file(server_dir, listed[i]);
        std::error_code error;
        const auto known = previous_digests.find(listed[i]);
        if (known != previous_digests.end() && known->second == digests[i] && fs::is_regular_file(target, error) &&
            fs::file_size(target, error) == hashed[i].size) {
            kept.push_back(i);
            kept_on_server.push_back(target);
        }
    }
    try {
        const std::vector<FileDigests> on_server =
            hash_files_for_release(kept_on_server, options.signing_key != nullptr);
        for (std::size_t k = 0; k < kept.size(); ++k) {
            to_copy[kept[k]] = on_server[k] != hashed[kept[k]];
        }
    } catch (const WalkError&) {
        // A server file that cannot be read is copied anew, with the others.
    }

    // The game files first, the lists last: a patcher that fetches the new
    // list finds every file it names already in place. Each copy is hashed as
    // it is written: the lists name the bytes players get, and a client file
    // that changed since it was hashed stops the publish before any is put in
    // place.
    PendingCopies copies;
    for (std::size_t i = 0; i < files.size(); ++i) {
        if (!to_copy[i]) {
            continue;
        }
        const fs::path target = server_file(server_dir, listed[i]);
        fs::create_directories(target.parent_path());
        const FileDigests copied =
            copy_file_hashing(files[i].path, copies.add(target), options.signing_key != nullptr);
        if (copied != hashed[i]) {
            result.problems.push_back(fmt::format(
                "Refused: {}: changed while it was being published (the bytes copied are not the bytes hashed), "
                "so the lists would not name what players get. Publish again once nothing writes to the client "
                "folder",
                shown_path(listed[i])));
            return result;
        }
    }
    result.copied = copies.put_in_place();

    std::string list_text;
    for (std::size_t i = 0; i < files.size(); ++i) {
        list_text += csv_field(listed[i]) + "," + digests[i] + "\n";
    }
    std::string retired_text;
    for (const std::string& path : retired) {
        retired_text += csv_field(path) + "\n";
    }

    // Before the new lists: a patcher that checks signatures then sees an
    // unsigned list, never a list beside a signature of another one.
    for (const fs::path& signature : old_signatures) {
        fs::remove(signature);
        result.removed_signatures.push_back(from_fs_path(signature.filename()));
    }
    const PublishedIndexes indexes =
        write_block_indexes(server_dir, listed, hashed, options.signing_key != nullptr);
    commit_lists(result, list_text, retired_text, listed, hashed, indexes.pins, options.signing_key,
                 sequence_to_follow, server_dir);
    remove_unused_indexes(server_dir, indexes.in_use);
    result.listed = files.size();
    result.ok = true;
    return result;
}

ReleaseStatement refresh_release(const fs::path& server_dir, const SigningKey& key, std::chrono::sys_seconds now) {
    const fs::path path = server_dir / to_fs_path(RELEASE_STATEMENT_FILENAME);
    std::error_code error;
    if (!fs::is_regular_file(path, error)) {
        throw std::runtime_error(fmt::format("{} holds no release statement ({}): publish with --sign first",
                                             from_fs_path(server_dir), RELEASE_STATEMENT_FILENAME));
    }
    const std::string text = read_file_bytes(path);
    fs::path signature_path = path;
    signature_path += ".sig";
    const std::string signature = fs::is_regular_file(signature_path, error) ? read_file_bytes(signature_path) : "";
    // Only what this key signed is signed again: a statement someone else
    // put in the folder would otherwise gain the operator's signature.
    if (!verify_signature(key.public_key(), text, signature)) {
        throw std::runtime_error(fmt::format("the release statement {} is not signed by this key; publish with "
                                             "--sign to sign a release",
                                             from_fs_path(path)));
    }
    ReleaseStatement statement = parse_release_statement(text);
    for (const auto& [name, named] : {std::pair{CSV_FILENAME, statement.file_list},
                                      std::pair{ARC_FILENAME, statement.retired_list}}) {
        const fs::path list = server_dir / to_fs_path(name);
        if (!fs::is_regular_file(list, error) || released_file_of(read_file_bytes(list)) != named) {
            throw std::runtime_error(fmt::format(
                "{} is not the list the release statement names any more: publish again instead", name));
        }
    }
    const std::optional<std::uint64_t> next = next_release_sequence(statement.sequence, now);
    if (!next) {
        throw std::runtime_error(fmt::format(
            "the release statement {} holds sequence {}, the last there is: no later release can be signed. Publish "
            "with --sign KEY.pem --restart-sequence to start from the clock's sequence; a keyed player who accepted "
            "{} refuses every release below it",
            from_fs_path(path), statement.sequence, statement.sequence));
    }
    statement.sequence = *next;
    statement.issued = now;
    statement.expires = now + RELEASE_VALIDITY;
    (void)write_signed(path, release_statement_text(statement), key);
    return statement;
}

fs::path make_key_files(const fs::path& private_key) {
    fs::path public_key = private_key;
    public_key.replace_extension();
    public_key += ".pub.pem";
    // Names taken by anything, a dangling link included, are refused; the
    // exclusive creation below would refuse them too, but only after the
    // private key file exists.
    for (const fs::path& path : {private_key, public_key}) {
        std::error_code error;
        if (fs::exists(fs::symlink_status(path, error))) {
            throw fs::filesystem_error("refusing to replace an existing key file", path,
                                       std::make_error_code(std::errc::file_exists));
        }
    }
    const SigningKey key = SigningKey::generate();
    const std::string secret = key.private_key_pem();
    {
        // Owner-only from the call that creates it: never readable by others,
        // not for a moment, and never through a link.
        std::optional<NewFile> file = NewFile::create_exclusive(private_key, NewFileAccess::owner_only);
        if (!file) {
            throw fs::filesystem_error("refusing to replace an existing key file", private_key,
                                       std::make_error_code(std::errc::file_exists));
        }
        file->write_all(secret);
        file->sync_and_close();
    }
    std::optional<NewFile> file = NewFile::create_exclusive(public_key);
    if (!file) {
        throw fs::filesystem_error("refusing to replace an existing key file", public_key,
                                   std::make_error_code(std::errc::file_exists));
    }
    file->write_all(key.public_key_pem());
    file->sync_and_close();
    return public_key;
}

std::vector<std::string> check_server_folder(const fs::path& server_dir, const PublishProgress& progress) {
    std::vector<std::string> problems;
    const fs::path list_file = server_dir / to_fs_path(CSV_FILENAME);
    std::optional<std::vector<ListRow>> rows;
    try {
        rows = read_list(list_file);
    } catch (const std::exception& error) {
        problems.push_back(fmt::format("{}: cannot be read: {}", CSV_FILENAME, error.what()));
        return problems;
    }
    if (!rows) {
        problems.push_back(fmt::format("{}: missing", CSV_FILENAME));
        return problems;
    }

    const fs::path game_dir = fs::absolute(server_dir);
    // Rows by their path as written, by the file it names everywhere
    // ("sub//a.txt" is "sub/a.txt"), and by the file it names on Windows
    // (where case does not count): a second row for one file would be
    // fetched too, and whichever download finished last would be installed.
    std::map<std::string, std::size_t> first_row;
    std::map<std::string, std::size_t> first_row_same_file;
    std::map<std::string, std::size_t> first_row_any_case;
    std::vector<std::pair<std::size_t, fs::path>> to_hash;
    for (std::size_t i = 0; i < rows->size(); ++i) {
        const ListRow& row = (*rows)[i];
        const std::size_t number = i + 1;
        if (row.fields < 2) {
            problems.push_back(fmt::format("{} row {}: fewer than two fields (the patcher's check stops here)",
                                           CSV_FILENAME, number));
            continue;
        }
        if (const auto refusal = refusal_of(row.path, game_dir)) {
            problems.push_back(fmt::format("{} row {}: {}: refused: {}", CSV_FILENAME, number, row.path, *refusal));
            continue;
        }
        if (!is_hex_digest(row.digest)) {
            problems.push_back(fmt::format("{} row {}: {}: not an MD5 digest: {}", CSV_FILENAME, number, row.path,
                                           row.digest));
            continue;
        }
        if (const auto [it, inserted] = first_row.emplace(row.path, number); !inserted) {
            problems.push_back(fmt::format("{} row {}: {}: duplicate of row {}", CSV_FILENAME, number, row.path, it->second));
            continue;
        }
        if (const auto [it, inserted] = first_row_same_file.emplace(listed_file_key(Platform::Posix, row.path), number);
            !inserted) {
            problems.push_back(fmt::format("{} row {}: {}: the same file as row {}", CSV_FILENAME, number, row.path,
                                           it->second));
            continue;
        }
        if (const auto [it, inserted] = first_row_any_case.emplace(listed_file_key(Platform::Windows, row.path), number);
            !inserted) {
            problems.push_back(fmt::format("{} row {}: {}: the same file on Windows as row {}", CSV_FILENAME, number,
                                           row.path, it->second));
            continue;
        }
        const fs::path file = server_file(server_dir, row.path);
        std::error_code error;
        if (!fs::is_regular_file(file, error)) {
            problems.push_back(fmt::format("{}: missing from the server folder", row.path));
            continue;
        }
        to_hash.emplace_back(i, file);
    }

    std::vector<fs::path> paths;
    std::uintmax_t bytes_total = 0;
    for (const auto& [index, path] : to_hash) {
        paths.push_back(path);
        std::error_code error;
        bytes_total += fs::file_size(path, error);
    }
    std::size_t files_done = 0;
    std::uintmax_t bytes_done = 0;
    try {
        const std::vector<std::string> digests = hash_files(paths, [&](std::uintmax_t bytes) {
            ++files_done;
            bytes_done += bytes;
            if (progress) {
                progress(files_done, paths.size(), bytes_done, bytes_total);
            }
        });
        for (std::size_t i = 0; i < to_hash.size(); ++i) {
            const ListRow& row = (*rows)[to_hash[i].first];
            if (digests[i] != row.digest) {
                problems.push_back(fmt::format("{}: digest {} on the server, {} in the list", row.path, digests[i], row.digest));
                continue;
            }
            if (const auto problem = block_index_problem(server_dir, to_hash[i].second, row.digest)) {
                problems.push_back(fmt::format("{}: {}", row.path, *problem));
            }
        }
    } catch (const WalkError& error) {
        problems.push_back(error.what());
    }

    try {
        const std::vector<CsvRecord> retired = read_retired(server_dir / to_fs_path(ARC_FILENAME));
        for (std::size_t i = 0; i < retired.size(); ++i) {
            if (retired[i].empty()) {
                problems.push_back(fmt::format("{} line {}: empty (every player's run would end in an error)",
                                               ARC_FILENAME, i + 1));
            }
        }
    } catch (const std::exception& error) {
        problems.push_back(fmt::format("{}: cannot be read: {}", ARC_FILENAME, error.what()));
    }
    return problems;
}

}  // namespace dorazo::cli
