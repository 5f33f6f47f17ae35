/*
 * Walks a client folder depth-first into a flat list of files, then hashes them, refusing any tree
 * that a list or a Windows folder could not hold faithfully. walk() checks each name, sorts a
 * folder's files and subfolders by their uppercase form, emits the files and then recurses into
 * each subfolder, sharing one prefix stack across the recursion. hash_one() reads a file once,
 * feeding MD5, an optional SHA-256 and an optional copy from one buffer. hash_files_for_release()
 * hands indices to worker threads through an atomic counter and rethrows one failure after every
 * worker has joined.
 */
#include "cli/client_walk.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "app/md5.h"
#include "app/sha256.h"
#include "app/platform.h"
#include "app/text.h"

namespace dorazo::cli {

namespace fs = std::filesystem;

namespace {

// Large reads: hashing a 10 GB client is bound by the disk, and 1 MiB reads
// keep the system-call count low without holding much memory per worker.
constexpr std::size_t READ_BLOCK = std::size_t{1} << 20;

// Bytes below 0x20 and 0x7F are always refused; with ascii_only, every byte above 0x7E is refused
// too, and that includes every byte of a multi-byte UTF-8 character.
void check_name(const std::string& name, const std::string& shown_prefix, const WalkRules& rules) {
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f || (rules.ascii_only && byte > 0x7e)) {
            throw WalkError(std::string(rules.ascii_only ? "name is not printable ASCII: " : "name holds a control character: ") +
                            shown_prefix + name);
        }
        if (c == '\\') {
            throw WalkError("name holds a backslash, a folder separator on Windows: " + shown_prefix + name);
        }
    }
    // An empty shown_prefix marks the top level, the only level where this rule applies.
    if (rules.refuse_comment_names_at_top && shown_prefix.empty() && !name.empty() && name.front() == '#') {
        throw WalkError("a top-level name starting with '#' would read as a comment line: " + name);
    }
}

using Named = std::pair<std::string, fs::path>;

// Sorting by the uppercase form puts names that differ only by case side by side, so one pass over
// neighbours finds every clash: "Maps" and "maps" both become "MAPS". The sort's instability
// cannot change the output, because equal keys always throw.
void sort_by_uppercase(std::vector<Named>& entries, const std::string& shown_prefix) {
    std::sort(entries.begin(), entries.end(),
              [](const Named& a, const Named& b) { return ascii_upper(a.first) < ascii_upper(b.first); });
    for (std::size_t i = 1; i < entries.size(); ++i) {
        if (ascii_upper(entries[i - 1].first) == ascii_upper(entries[i].first)) {
            throw WalkError("names differ only by case: " + shown_prefix + entries[i - 1].first + " and " + shown_prefix +
                            entries[i].first);
        }
    }
}

// Why an entry that is neither a folder nor a regular file is left out.
std::string reason_for_skipping(const fs::directory_entry& entry) {
    // The error_code overloads keep a failed status query from throwing. walk() calls this only
    // for an entry that is neither a folder nor a regular file, so any link that reaches this
    // point is reported as a link to nothing.
    std::error_code error;
    if (entry.is_symlink(error)) {
        return "a link to nothing";
    }
    // symlink_status describes the entry itself, not what a link points to.
    const fs::file_status status = entry.symlink_status(error);
    switch (status.type()) {
        case fs::file_type::fifo:
            return "a FIFO";
        case fs::file_type::socket:
            return "a socket";
        case fs::file_type::block:
        case fs::file_type::character:
            return "a device";
        default:
            return "not a file";
    }
}

// prefix holds the folder names from the root down; it is pushed before each recursive call and
// popped after it. shown_prefix, for example "maps/zone/", starts the messages and the skipped
// paths.
void walk(const fs::path& folder, std::vector<std::string>& prefix, const WalkRules& rules, WalkListing& out) {
    std::string shown_prefix;
    for (const auto& part : prefix) {
        shown_prefix += part + "/";
    }
    std::vector<Named> files;
    std::vector<Named> folders;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
        const std::string name = from_fs_path(entry.path().filename());
        check_name(name, shown_prefix, rules);
        // is_directory follows links, so a link to a folder counts as a folder too and is refused
        // rather than walked. A link to a regular file falls through and is listed like any other
        // file.
        if (entry.is_symlink() && entry.is_directory()) {
            throw WalkError("symbolic link to a folder: " + shown_prefix + name);
        }
        if (entry.is_directory()) {
            folders.emplace_back(name, entry.path());
        } else if (entry.is_regular_file()) {
            // Only regular files at the top are compared, using the uppercase name, so
            // left_out_at_top must hold uppercase names to match; a folder with such a name is
            // still walked.
            if (prefix.empty() && std::find(rules.left_out_at_top.begin(), rules.left_out_at_top.end(),
                                            ascii_upper(name)) != rules.left_out_at_top.end()) {
                continue;
            }
            files.emplace_back(name, entry.path());
        } else {
            out.skipped.push_back({shown_prefix + name, reason_for_skipping(entry)});
        }
    }
    // Both lists are sorted before anything is emitted, so the output order never depends on the
    // order directory_iterator returns.
    sort_by_uppercase(files, shown_prefix);
    sort_by_uppercase(folders, shown_prefix);
    // A file and a folder too: "maps" and "MAPS/zone.txt" cannot both be on Windows.
    for (const Named& file : files) {
        const auto same = std::find_if(folders.begin(), folders.end(), [&](const Named& sub) {
            return ascii_upper(sub.first) == ascii_upper(file.first);
        });
        if (same != folders.end()) {
            throw WalkError("names differ only by case: " + shown_prefix + file.first + " and " + shown_prefix +
                            same->first + "/");
        }
    }
    for (const auto& [name, path] : files) {
        WalkedFile file;
        file.components = prefix;
        file.components.push_back(name);
        file.path = path;
        // The size is taken at walk time; a hash later reports the bytes it actually read, which
        // can differ if the file changes in between.
        file.size = fs::file_size(path);
        out.files.push_back(std::move(file));
    }
    for (const auto& [name, path] : folders) {
        prefix.push_back(name);
        // The recursion is as deep as the folder tree.
        walk(path, prefix, rules, out);
        prefix.pop_back();
    }
}

// The digests of the file at `path` from one read; with `copy_to`, every byte
// read is written there too.
FileDigests hash_one(const fs::path& path, std::vector<char>& buffer, bool with_sha256,
                     std::ofstream* copy_to = nullptr) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw WalkError("cannot open " + from_fs_path(path));
    }
    Md5 md5;
    std::optional<Sha256> sha256;
    if (with_sha256) {
        sha256.emplace();
    }
    FileDigests digests;
    // The last read is usually short, and gcount gives what it delivered; reaching end of file
    // sets failbit and ends the loop. bad() is checked afterwards to tell a read error apart from
    // that normal end.
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (copy_to != nullptr) {
            // A failed write is not noticed here; copy_file_hashing checks the stream after
            // close().
            copy_to->write(buffer.data(), static_cast<std::streamsize>(got));
        }
        md5.update(buffer.data(), got);
        if (sha256) {
            sha256->update(buffer.data(), got);
        }
        digests.size += got;
    }
    if (in.bad()) {
        throw WalkError("cannot read " + from_fs_path(path));
    }
    digests.md5 = md5.final_hex_upper();
    if (sha256) {
        digests.sha256 = sha256->final_hex();
    }
    return digests;
}

}  // namespace

FileDigests copy_file_hashing(const fs::path& source, const fs::path& target, bool with_sha256) {
    // The target is opened before the source is read, so an unwritable target fails before any
    // reading is done.
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) {
        throw WalkError("cannot write " + from_fs_path(target));
    }
    std::vector<char> buffer(READ_BLOCK);
    const FileDigests digests = hash_one(source, buffer, with_sha256, &out);
    // close() flushes the buffered bytes, and a write error can first appear then, hence the
    // second check.
    out.close();
    if (!out) {
        throw WalkError("cannot write " + from_fs_path(target));
    }
    // As a copy would: a game file that runs stays runnable on the server.
    std::error_code error;
    // Failures to read or set the permissions are kept in error and do not fail the copy.
    fs::permissions(target, fs::status(source, error).permissions(), error);
    return digests;
}

// Example: {"maps", "zone.txt"} with "/" gives "maps/zone.txt"; no components give "".
std::string WalkedFile::joined(std::string_view separator) const {
    std::string result;
    for (std::size_t i = 0; i < components.size(); ++i) {
        if (i > 0) {
            result += separator;
        }
        result += components[i];
    }
    return result;
}

WalkListing list_client_folder(const fs::path& root, const WalkRules& rules) {
    WalkListing listing;
    std::vector<std::string> prefix;
    walk(root, prefix, rules, listing);
    return listing;
}

std::vector<WalkedFile> walk_client_folder(const fs::path& root, const WalkRules& rules) {
    return list_client_folder(root, rules).files;
}

std::vector<std::string> hash_files(const std::vector<fs::path>& files,
                                    const std::function<void(std::uintmax_t)>& on_file_done) {
    std::vector<std::string> md5s;
    // Hashes without SHA-256 and keeps only each file's MD5, in the same order.
    for (FileDigests& digests : hash_files_for_release(files, false, on_file_done)) {
        md5s.push_back(std::move(digests.md5));
    }
    return md5s;
}

std::vector<FileDigests> hash_files_for_release(const std::vector<fs::path>& files, bool with_sha256,
                                                const std::function<void(std::uintmax_t)>& on_file_done) {
    // Preallocated so each worker writes only its own slots, and the results need no lock.
    std::vector<FileDigests> digests(files.size());
    std::atomic<std::size_t> next{0};
    std::atomic<bool> failed{false};
    std::mutex report_mutex;  // one progress call at a time; also guards first_error
    std::optional<std::pair<std::size_t, std::string>> first_error;

    const auto worker = [&] {
        std::vector<char> buffer(READ_BLOCK);
        // next++ gives each index to exactly one worker. Once any file fails, workers take no new
        // files, but a file already started is finished.
        for (std::size_t index = next++; index < files.size() && !failed.load(); index = next++) {
            try {
                digests[index] = hash_one(files[index], buffer, with_sha256);
                if (on_file_done) {
                    std::lock_guard guard(report_mutex);
                    on_file_done(digests[index].size);
                }
            } catch (const std::exception& error) {
                std::lock_guard guard(report_mutex);
                // When several workers fail, the failure with the lowest index is kept.
                if (!first_error || index < first_error->first) {
                    first_error.emplace(index, error.what());
                }
                failed.store(true);
            }
        }
    };
    // hardware_concurrency() may return 0, so the count is clamped to 1..16. The calling thread is
    // itself a worker, so the loop starts at 1: with 8 cores and 3 files, two threads are started.
    // With no files, none are started, and the worker's loop ends at once.
    const unsigned count = std::clamp(std::thread::hardware_concurrency(), 1U, 16U);
    {
        std::vector<std::jthread> workers;
        for (unsigned i = 1; i < std::min<std::size_t>(count, files.size()); ++i) {
            workers.emplace_back(worker);
        }
        worker();
    }  // joined here
    if (first_error) {
        throw WalkError(first_error->second);
    }
    return digests;
}

}  // namespace dorazo::cli
