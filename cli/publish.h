#pragma once
// What dorazo-publish does to a server folder: the file list, the copies of
// the game files in the layout the patcher downloads, and the retired-file
// list; and the check of a server folder.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/release_statement.h"
#include "app/signature.h"

namespace dorazo::cli {

// Progress of a step: files and bytes done of the total.
using PublishProgress = std::function<void(std::size_t files_done, std::size_t files_total, std::uintmax_t bytes_done,
                                           std::uintmax_t bytes_total)>;

// What the operator allows a publish beyond the safe default.
struct PublishOptions {
    bool allow_mass_retire = false;  // retire more than a tenth of the previous list
    bool skip_special = false;       // leave out links to nothing, FIFOs, sockets and devices, naming each
    const SigningKey* signing_key = nullptr;  // the release will be signed (old signatures are replaced)
    bool remove_signatures = false;  // an unsigned publish removes the signatures of a signed one
    // A signed publish over a statement this key did not sign (or one at the
    // end of the sequence) starts from the clock's sequence instead of refusing.
    bool restart_sequence = false;
    bool allow_incomplete = false;  // publish without a file of COMPLETE_RELEASE that may be left out
    // Called once the client's files are hashed, before they are copied
    // (tests replace a file there, as a build finishing late would).
    std::function<void()> after_hashing;
};

struct PublishResult {
    bool ok = false;
    std::vector<std::string> problems;  // one line each, when !ok (nothing was written then)
    std::vector<std::string> skipped;   // "Skipped: PATH: REASON", with PublishOptions::skip_special
    std::vector<std::string> removed_signatures;  // file names, with PublishOptions::remove_signatures
    std::size_t listed = 0;             // rows of the new file list
    std::size_t copied = 0;             // files copied (unchanged ones are kept)
    std::vector<std::string> newly_retired;
    std::filesystem::path file_list;
    std::filesystem::path retired_list;
    // A signed publish: the signature files written (each list's, then the
    // statement's) and the release statement with its sequence.
    std::vector<std::filesystem::path> signatures;
    std::filesystem::path release_statement;
    std::uint64_t sequence = 0;
};

// Publishes `client_dir` into `server_dir` (created when missing). Nothing
// is written unless every path of the client can be listed as the patcher
// reads it and held by a Windows player, `client_dir` holds the files of
// COMPLETE_RELEASE at its top, no link leads out of it, and `options` allow
// what the publish would do (retire much, leave out special files, leave
// signatures, leave out a first-use file, restart the sequence). A signed
// publish goes on from the sequence of the folder's statement only when the
// key signed it. The lists describe the bytes of the server folder: each
// copied file is hashed as it is copied, a kept one is hashed where it lies,
// and a file that changed since it was hashed stops the publish (a problem
// naming it; the server folder is left as it was). The game files go first,
// then the lists; with `options.signing_key`, each list's signature is in
// place before the list, and the release statement (every listed file by
// SHA-256 and size, the two lists, a later sequence, an expiry
// RELEASE_VALIDITY away) is signed and written last: its rename is the
// publish's commit point. Throws only for file-system failures while writing.
[[nodiscard]] PublishResult publish_client(const std::filesystem::path& client_dir,
                                           const std::filesystem::path& server_dir, const PublishProgress& progress,
                                           const PublishOptions& options = {});

// Signs the release statement of `server_dir` anew with a later sequence and
// an expiry RELEASE_VALIDITY after `now`; nothing else changes (for a daily
// job, so that players never meet an expired release). Throws
// std::runtime_error, writing nothing, when the folder has no statement, when
// its signature is not `key`'s, when its sequence is the last there is, or
// when its lists are no longer the ones it names. Returns the new statement.
ReleaseStatement refresh_release(const std::filesystem::path& server_dir, const SigningKey& key,
                                 std::chrono::sys_seconds now);

// Problems of a server folder, one line each: a file list that is missing or
// malformed, refused or duplicate rows, listed files missing or with another
// digest, a retired-file list the patcher cannot read. Empty: all is well.
[[nodiscard]] std::vector<std::string> check_server_folder(const std::filesystem::path& server_dir,
                                                           const PublishProgress& progress);

// Makes a key pair for signing releases: the private key in `private_key`,
// created readable by its owner only in the call that creates it, and the
// public key beside it, the name with ".pub.pem" in place of ".pem". Refuses
// any existing name, a dangling link included. Returns the public key's path.
std::filesystem::path make_key_files(const std::filesystem::path& private_key);

// Why the patcher would not act on `path` as a row of the file list below
// `game_dir` (it refuses it, or reads back another path); nullopt when it
// would. Published lists never hold such a row.
[[nodiscard]] std::optional<std::string> refusal_of(const std::string& path, const std::filesystem::path& game_dir);

}  // namespace dorazo::cli
