#pragma once
// The walk over a client folder that the operator's tools share: the
// reference-table maker and dorazo-publish list the same files in the same
// order, and hash them with the engine's MD5 on every core.
//
// Order: top-down; the files of a folder, then each of its subfolders in
// turn; within a folder names compare by their uppercase form (so
// arelisvillage.mp3 comes before arelis_assets.txt), the order of the
// built-in reference table.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace dorazo::cli {

// A folder the walk cannot list faithfully; the message names the path.
class WalkError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct WalkRules {
    // Names must be printable ASCII (the reference table's data file);
    // otherwise only control characters are refused.
    bool ascii_only = false;
    // Top-level names left out, compared by uppercase form ("EQHOST.TXT").
    std::vector<std::string> left_out_at_top;
    // Refuse a top-level name starting with "#" (a comment line in the table).
    bool refuse_comment_names_at_top = false;
};

struct WalkedFile {
    std::vector<std::string> components;  // folder names then the file name, UTF-8
    std::filesystem::path path;           // where it is on disk
    std::uintmax_t size = 0;

    // The components joined by `separator` ("/" for the server's list,
    // two backslashes for the reference table).
    [[nodiscard]] std::string joined(std::string_view separator) const;
};

// An entry the walk leaves out because no list can hold it as a file: a link
// to nothing, a FIFO, a socket, a device.
struct SkippedEntry {
    std::string path;    // relative, "/" between folders
    std::string reason;  // "a link to nothing", "a FIFO", ...
};

struct WalkListing {
    std::vector<WalkedFile> files;
    std::vector<SkippedEntry> skipped;  // in walk order
};

// Lists every regular file below `root` in the order above, and names every
// entry left out. Throws as walk_client_folder does.
[[nodiscard]] WalkListing list_client_folder(const std::filesystem::path& root, const WalkRules& rules);

// Lists every regular file below `root` in the order above. Throws WalkError
// for what no list can hold faithfully: a name holding a backslash (a folder
// separator on Windows) or a control character, two names in one folder that
// differ only by case (one file on Windows), a symbolic link to a folder, and
// whatever `rules` refuse besides. Throws std::filesystem_error when a folder
// cannot be read.
[[nodiscard]] std::vector<WalkedFile> walk_client_folder(const std::filesystem::path& root, const WalkRules& rules);

// What one read of a file gives: its MD5 (uppercase hex), its SHA-256
// (lowercase hex; empty unless asked for) and the bytes read.
struct FileDigests {
    std::string md5;
    std::string sha256;
    std::uintmax_t size = 0;
    friend bool operator==(const FileDigests&, const FileDigests&) = default;
};

// The digests of each file, in the order given, hashed on every core; the
// SHA-256 too when `with_sha256`, in the same read. `on_file_done(bytes)` and
// failures as for hash_files.
[[nodiscard]] std::vector<FileDigests> hash_files_for_release(
    const std::vector<std::filesystem::path>& files, bool with_sha256,
    const std::function<void(std::uintmax_t)>& on_file_done = {});

// Copies `source` to `target` (created or replaced), hashing the bytes as they
// are written, and returns their digests as hash_files_for_release() gives
// them: what `target` holds, whatever `source` holds by the end. Streams in
// blocks. Throws WalkError naming the file that cannot be read or written.
FileDigests copy_file_hashing(const std::filesystem::path& source, const std::filesystem::path& target,
                              bool with_sha256);

// The MD5 of each file (uppercase hex), in the order given, hashed on every
// core. `on_file_done(bytes)` is called after each file, from any worker
// thread, one call at a time. Throws WalkError naming the first file that
// cannot be read.
[[nodiscard]] std::vector<std::string> hash_files(const std::vector<std::filesystem::path>& files,
                                                  const std::function<void(std::uintmax_t)>& on_file_done = {});

}  // namespace dorazo::cli
