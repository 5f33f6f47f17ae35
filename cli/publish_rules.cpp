/*
 * Decides which paths and publishes the publisher refuses, and checks the signed-release side of a
 * server folder. windows_name_refusal splits a path on both separators and runs name_refusal on
 * each name. shown_path escapes non-UTF-8 names for messages, while mass_retire_refusal,
 * link_refusal and signature_files each answer one question of a publish. check_release gathers
 * everything into one ReleaseFindings, in order: missing rows of COMPLETE_RELEASE, list
 * signatures, check_release_statement (which calls pinned_index_problem for each file with a block
 * index), then non-ASCII rows of the retired list. A public key that will not convert ends the
 * check before anything else is looked at.
 */
#include "cli/publish_rules.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <utility>
#include <system_error>

#include <fmt/format.h>

#include "app/block_index.h"
#include "app/complete_release.h"
#include "app/constants.h"
#include "app/csv.h"
#include "app/files.h"
#include "app/platform.h"
#include "app/release_statement.h"
#include "app/signature.h"
#include "app/text.h"
#include "client/utf8.h"

namespace dorazo::cli {

namespace fs = std::filesystem;

namespace {

// Names Windows keeps for devices, alone or with any extension ("NUL.tar.gz").
constexpr std::array<std::string_view, 22> DEVICE_NAMES = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

// Characters refused anywhere in a name; the two separators are absent because
// windows_name_refusal splits on them first.
constexpr std::string_view WINDOWS_REFUSED_CHARACTERS = "<>:\"|?*";

// Tests one component in a fixed order: a refused character, then a trailing dot or blank, then a
// device name. "file." and "a " fail the second test. "Aux.tar.gz" fails the third, since its base
// up to the first dot, upper-cased, is "AUX", while "COM10" and "CONSOLE" pass.
std::optional<std::string> name_refusal(std::string_view name) {
    if (name.empty()) {
        return std::nullopt;  // "a//b": the path rules speak for it
    }
    if (const std::size_t bad = name.find_first_of(WINDOWS_REFUSED_CHARACTERS); bad != std::string_view::npos) {
        return fmt::format("a character Windows does not allow in a name ('{}')", name[bad]);
    }
    if (name.back() == '.' || name.back() == ' ') {
        return "a name ending in a dot or a blank, which Windows drops";
    }
    const std::string base = ascii_upper(name.substr(0, name.find('.')));
    if (std::find(DEVICE_NAMES.begin(), DEVICE_NAMES.end(), base) != DEVICE_NAMES.end()) {
        return "a name Windows keeps for a device";
    }
    return std::nullopt;
}

// The lists a server folder serves, each of which a signed release signs.
constexpr std::array<std::string_view, 2> LISTS = {CSV_FILENAME, ARC_FILENAME};

// Any error reads as not a file, so an unreadable path counts as missing; a link to a regular file
// counts as one.
bool exists_as_file(const fs::path& path) {
    std::error_code error;
    return fs::is_regular_file(path, error);
}

}  // namespace

// The UTF-8 test comes first, so every name checked below is text. Components are cut at each
// slash or backslash, and the loop runs while start <= size, so a trailing separator yields one
// last empty component, which name_refusal lets pass. "maps\CON.txt" gives "maps" and then
// "CON.txt", which is refused as a device name.
std::optional<std::string> windows_name_refusal(std::string_view path) {
    if (!is_valid_utf8(path)) {
        return "not valid UTF-8, so no name on Windows";
    }
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t end = std::min(path.find_first_of("/\\", start), path.size());
        if (auto refusal = name_refusal(path.substr(start, end - start))) {
            return refusal;
        }
        start = end + 1;
    }
    return std::nullopt;
}

// Valid UTF-8 is shown as it is. Otherwise every byte of 0x80 and above becomes \xNN in upper-case
// hex, so the byte 0xE9 shows as \xE9 while ASCII stays readable.
std::string shown_path(std::string_view path) {
    if (is_valid_utf8(path)) {
        return std::string(path);
    }
    // Escapes every byte above ASCII: enough to show the operator the name.
    std::string shown;
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        shown += byte < 0x80 ? std::string(1, c) : fmt::format("\\x{:02X}", byte);
    }
    return shown;
}

// Compares by multiplying rather than dividing, so no rounding shifts the limit, and retiring none
// always passes (0 <= previous). The message names both counts and the flag that allows the
// publish.
std::optional<std::string> mass_retire_refusal(std::size_t retired, std::size_t previous) {
    if (retired * MASS_RETIRE_DIVISOR <= previous) {
        return std::nullopt;
    }
    return fmt::format(
        "this publish would retire {} of the {} files of the previous list (more than one in {}): every player's "
        "next run renames them to .archive. Is the client folder the whole client? Give --allow-mass-retire if "
        "that is meant.",
        retired, previous, MASS_RETIRE_DIVISOR);
}

// Files that are not links, or whose type cannot be read, pass. A link passes when the canonical
// client folder is a prefix of its canonical target, compared by path components rather than
// characters: with the folder /c, a target /c/data/x passes but /cx/y does not.
std::optional<std::string> link_refusal(const fs::path& client_dir, const fs::path& file) {
    std::error_code error;
    if (!fs::is_symlink(file, error)) {
        return std::nullopt;
    }
    const fs::path target = fs::canonical(file, error);
    const fs::path root = fs::canonical(client_dir, error);
    const auto [root_end, unused] = std::mismatch(root.begin(), root.end(), target.begin(), target.end());
    static_cast<void>(unused);
    if (!error && root_end == root.end()) {
        return std::nullopt;
    }
    return fmt::format("a link to {}, outside the client folder", from_fs_path(target));
}

// Collects the regular files at the top of `server_dir` whose names end in .sig and are not in
// `listed`, sorted by path so the order is stable. Subfolders are not entered, and an error
// opening or stepping through the folder ends the walk with what was found so far.
std::vector<fs::path> signature_files(const fs::path& server_dir, const std::set<std::string>& listed) {
    std::vector<fs::path> signatures;
    std::error_code error;
    for (fs::directory_iterator it(server_dir, error), end; !error && it != end; it.increment(error)) {
        const std::string name = from_fs_path(it->path().filename());
        std::error_code type_error;
        if (name.ends_with(".sig") && it->is_regular_file(type_error) && listed.count(name) == 0) {
            signatures.push_back(it->path());
        }
    }
    std::sort(signatures.begin(), signatures.end());
    return signatures;
}

namespace {

// What is wrong with the block index the statement pins for `file` (found
// at `relative` below the server folder): missing, not the bytes pinned, or
// not an index of the file's bytes; nullopt when all is well.
std::optional<std::string> pinned_index_problem(const fs::path& server_dir, const std::string& relative,
                                                const ReleasedFile& file) {
    // The index is named by the file's SHA-256 from the statement, so a file with new bytes needs
    // a new index. Three checks follow: the index exists; its bytes have the digest and length the
    // statement pins; and it equals an index rebuilt from the server's file at the published block
    // size, with the pinned block size too. Any throw while reading, parsing or hashing becomes a
    // problem line instead of ending the check. Callers pass only files whose blocks is set.
    const std::string name = block_index_path(DigestAlgorithm::sha256, file.sha256);
    const fs::path index_path = server_dir / to_fs_path(name);
    if (!exists_as_file(index_path)) {
        return fmt::format("the block index {} the release statement pins is missing (publish again)", name);
    }
    try {
        const std::string bytes = read_file_bytes(index_path);
        if (released_file_of(bytes) != ReleasedFile{file.blocks->sha256, file.blocks->length}) {
            return fmt::format("the block index {} is not the one the release statement pins (publish again)", name);
        }
        const BlockIndex published = parse_block_index(bytes);
        BlockIndex expected = index_file(server_dir / to_fs_path(relative), published.block_size);
        // The rebuilt index takes the statement's digest, so the published index must name that
        // digest while everything else comes from the bytes on disk.
        expected.file_digest = file.sha256;
        if (published != expected || published.block_size != file.blocks->block_size) {
            return fmt::format("the block index {} does not describe the file (publish again)", name);
        }
    } catch (const std::exception& failure) {
        return fmt::format("the block index {} cannot be used: {}", name, failure.what());
    }
    return std::nullopt;
}

// What a keyed patcher would refuse in the release statement of `server_dir`:
// a signature that does not verify under `public_key` (when given), a
// statement that does not read, lists or files other than the ones it names,
// an expiry that has passed. Where the folder holds no statement, a key asks
// for one.
void check_release_statement(const fs::path& server_dir, const std::optional<std::string>& public_key,
                             std::chrono::system_clock::time_point now, ReleaseFindings& findings) {
    // Without a statement, only a given key makes a problem. With one, a failed signature does not
    // stop the rest, so the operator sees every problem at once; only a statement that does not
    // parse ends the check. Each list must exist and match the digest and size the statement
    // names, and each named file must have the named size before its block index is checked.
    const fs::path path = server_dir / to_fs_path(RELEASE_STATEMENT_FILENAME);
    const std::string name(RELEASE_STATEMENT_FILENAME);
    if (!exists_as_file(path)) {
        if (public_key) {
            findings.problems.push_back(fmt::format(
                "{}: missing, although a public key was given (a patcher with that key refuses the server; "
                "publish with --sign)",
                name));
        }
        return;
    }
    const std::string text = read_file_bytes(path);
    if (public_key) {
        fs::path signature = path;
        signature += ".sig";
        if (!exists_as_file(signature) || !verify_signature(*public_key, text, read_file_bytes(signature))) {
            findings.problems.push_back(fmt::format(
                "{}.sig: missing or not matching {} under the public key given (a patcher with that key refuses "
                "the server)",
                name, name));
        }
    }
    ReleaseStatement statement;
    try {
        statement = parse_release_statement(text);
    } catch (const std::exception& error) {
        findings.problems.push_back(fmt::format("{}: {}", name, error.what()));
        return;
    }
    for (const auto& [list, named] : {std::pair{CSV_FILENAME, statement.file_list},
                                      std::pair{ARC_FILENAME, statement.retired_list}}) {
        const fs::path list_path = server_dir / to_fs_path(list);
        if (!exists_as_file(list_path) || released_file_of(read_file_bytes(list_path)) != named) {
            findings.problems.push_back(fmt::format(
                "{}: not the list {} names (a patcher with the key refuses the server; publish with --sign)", list,
                name));
        }
    }
    for (const auto& [listed, file] : statement.files) {
        std::string relative = listed;
        // Statement paths may use backslashes: "maps\a.eqg" becomes "maps/a.eqg", so it resolves
        // below the server folder on any platform.
        std::replace(relative.begin(), relative.end(), '\\', '/');
        std::error_code error;
        const std::uintmax_t size = fs::file_size(server_dir / to_fs_path(relative), error);
        if (error || size != file.size) {
            findings.problems.push_back(fmt::format("{}: {} names {} bytes, the server folder holds {}",
                                                    shown_path(listed), name, file.size,
                                                    error ? std::string("no such file") : std::to_string(size)));
            // A missing or wrong-sized file skips the block index check, which keeps it to one
            // problem per file.
            continue;
        }
        if (file.blocks) {
            if (const auto problem = pinned_index_problem(server_dir, relative, file)) {
                findings.problems.push_back(fmt::format("{}: {}", shown_path(listed), *problem));
            }
        }
    }
    // now is floored to whole seconds before the comparison, so an expiry equal to the current
    // second still passes.
    if (statement.expires < std::chrono::floor<std::chrono::seconds>(now)) {
        findings.problems.push_back(fmt::format(
            "{}: expired at {} (a patcher with the key refuses the server; run --refresh KEY.pem SERVER_DIR daily)",
            name, utc_text(statement.expires)));
    }
}

}  // namespace

// A key that does not convert stops the check with that single problem, so nothing is checked
// under a key no patcher could use. After that, each part only adds lines to the findings.
ReleaseFindings check_release(const fs::path& server_dir, const std::optional<std::string>& public_key_pem) {
    ReleaseFindings findings;
    std::optional<std::string> public_key;
    if (public_key_pem) {
        try {
            // public_key holds the converted form that verify_signature takes; public_key_pem is
            // kept only to tell whether a key was given.
            public_key = public_key_point_from_pem(*public_key_pem);
        } catch (const std::exception& error) {
            findings.problems.push_back(fmt::format("the public key given is not one a patcher can be built with: {}",
                                                    error.what()));
            return findings;
        }
    }
    const fs::path file_list = server_dir / to_fs_path(CSV_FILENAME);
    if (exists_as_file(file_list)) {
        try {
            const std::vector<CsvRecord> rows = parse_csv(read_file_bytes(file_list));
            // A row counts when its first field, trimmed of white space, equals the required name,
            // and each missing required file adds one problem. A file list that fails to parse
            // adds nothing here.
            for (const RequiredReleaseFile& required : COMPLETE_RELEASE) {
                const bool listed = std::any_of(rows.begin(), rows.end(), [&](const CsvRecord& row) {
                    return !row.empty() && trim_white_space(row.front()) == required.name;
                });
                if (!listed) {
                    findings.problems.push_back(fmt::format("{}: no row for {}, so the release is incomplete: {}",
                                                            CSV_FILENAME, required.name, required.without_it));
                }
            }
        } catch (const std::exception&) {
            // A list that cannot be read is reported by the check of the files.
        }
    }

    std::vector<std::string> signed_lists;
    std::vector<std::string> unsigned_lists;
    for (const std::string_view list : LISTS) {
        const fs::path list_path = server_dir / to_fs_path(list);
        if (!exists_as_file(list_path)) {
            continue;
        }
        fs::path signature = list_path;
        signature += ".sig";
        if (!exists_as_file(signature)) {
            unsigned_lists.emplace_back(list);
            continue;
        }
        signed_lists.emplace_back(list);
        if (public_key && !verify_signature(*public_key, read_file_bytes(list_path), read_file_bytes(signature))) {
            findings.problems.push_back(fmt::format(
                "{}.sig: does not match {} under the public key given (a patcher with that key refuses the server)",
                list, list));
        }
    }
    // Unsigned lists are problems only when a key was given or another list is signed. With the
    // file list signed, the retired list unsigned and no key, the retired list is reported "while
    // other lists are signed"; with no key and no signatures at all, unsigned lists are accepted.
    if (public_key_pem || !signed_lists.empty()) {
        for (const std::string& list : unsigned_lists) {
            findings.problems.push_back(fmt::format(
                "{}: no signature beside it ({}.sig), {} (a patcher that checks signatures refuses the server)", list,
                list, public_key_pem ? "although a public key was given" : "while other lists are signed"));
        }
    }

    // The converted key goes on, not the PEM; it is nullopt when none was given, and the
    // statement's signature is then not checked.
    check_release_statement(server_dir, public_key, std::chrono::system_clock::now(), findings);

    const fs::path retired_list = server_dir / to_fs_path(ARC_FILENAME);
    if (exists_as_file(retired_list)) {
        std::size_t non_ascii = 0;
        std::string first;
        try {
            for (const CsvRecord& record : parse_csv(read_file_bytes(retired_list), CsvOptions{.keep_line_ends_in_quotes = false})) {
                if (!record.empty() && std::any_of(record.front().begin(), record.front().end(),
                                                   [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
                    // Every row whose first field has a byte of 0x80 or above is counted, but only
                    // the first such path is kept for the message.
                    if (non_ascii++ == 0) {
                        first = record.front();
                    }
                }
            }
        } catch (const std::exception&) {
            // A malformed list is reported by the check of the files.
        }
        // This is a warning, not a problem: the rows themselves may be right, and how the server
        // labels the file decides how patchers read them.
        if (non_ascii > 0) {
            findings.warnings.push_back(fmt::format(
                "{} holds {} path{} that {} not plain ASCII (first: {}): the server must send it declaring "
                "charset=utf-8, or patchers read it as ISO-8859-1 and rename the wrong names (nginx: "
                "charset utf-8; charset_types text/csv;)",
                ARC_FILENAME, non_ascii, non_ascii == 1 ? "" : "s", non_ascii == 1 ? "is" : "are", shown_path(first)));
        }
    }
    return findings;
}

}  // namespace dorazo::cli
