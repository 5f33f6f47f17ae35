// make-hash-table <client_dir> > initial_hashes.csv
//
// Writes the reference hash table of a client folder: one "path,digest" line
// per file, in the order the first-run validation walks it.
//
//   - Top-down walk: the files of a folder, then each of its subfolders in
//     turn, recursively. Within a folder, names are compared by their
//     uppercase form (so arelisvillage.mp3 comes before arelis_assets.txt).
//   - Key: the path relative to the client folder with two backslashes
//     between folders (ActorEffects\\8starsp501.dds), as the table stores it.
//   - Digest: MD5 of the file, 32 lowercase hexadecimal digits.
//   - Left out: the per-player files eqhost.txt, eqclient.ini and
//     eqlsUIConfig.ini at the top of the client.
//
// Refuses (exit status 1) what the table cannot hold faithfully: a name that
// is not printable ASCII or holds a backslash, two names in one folder that
// differ only by case, a top-level name starting with "#" (a comment line in
// the data file), a file that cannot be read.

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "app/md5.h"
#include "app/platform.h"
#include "app/text.h"

namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 3> left_out_files = {"EQHOST.TXT", "EQCLIENT.INI", "EQLSUICONFIG.INI"};
constexpr std::string_view key_separator = "\\\\";



class Walker {
public:
    Walker() : buffer_(1 << 20) {}

    // The table so far, one line per row.
    [[nodiscard]] const std::string& table() const { return table_; }

    void walk(const fs::path& folder, const std::string& key_prefix) {
        std::vector<std::pair<std::string, fs::path>> files;
        std::vector<std::pair<std::string, fs::path>> folders;
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            const std::string name = dorazo::from_fs_path(entry.path().filename());
            check_name(name, key_prefix);
            if (entry.is_symlink() && entry.is_directory()) {
                throw std::runtime_error("symbolic link to a folder: " + key_prefix + name);
            }
            if (entry.is_directory()) {
                folders.emplace_back(name, entry.path());
            } else if (entry.is_regular_file()) {
                if (key_prefix.empty() && std::find(left_out_files.begin(), left_out_files.end(), dorazo::ascii_upper(name)) !=
                                              left_out_files.end()) {
                    continue;
                }
                files.emplace_back(name, entry.path());
            }
        }
        sort_by_uppercase(files, key_prefix);
        sort_by_uppercase(folders, key_prefix);
        for (const auto& [name, path] : files) {
            const std::string key = key_prefix + name;
            const std::string digest = dorazo::ascii_lower(hash(path, key));
            table_ += key;
            table_ += ',';
            table_ += digest;
            table_ += '\n';
        }
        for (const auto& [name, path] : folders) {
            walk(path, key_prefix + name + std::string(key_separator));
        }
    }

private:
    static void check_name(const std::string& name, const std::string& key_prefix) {
        for (const char c : name) {
            if (c < 0x20 || c > 0x7e) {
                throw std::runtime_error("name is not printable ASCII: " + key_prefix + name);
            }
            if (c == '\\') {
                throw std::runtime_error("name holds a backslash, the table's folder separator: " + key_prefix + name);
            }
        }
        if (key_prefix.empty() && !name.empty() && name.front() == '#') {
            throw std::runtime_error("a top-level name starting with '#' would read as a comment line: " + name);
        }
    }

    static void sort_by_uppercase(std::vector<std::pair<std::string, fs::path>>& entries,
                                  const std::string& key_prefix) {
        std::sort(entries.begin(), entries.end(),
                  [](const auto& a, const auto& b) { return dorazo::ascii_upper(a.first) < dorazo::ascii_upper(b.first); });
        for (std::size_t i = 1; i < entries.size(); ++i) {
            if (dorazo::ascii_upper(entries[i - 1].first) == dorazo::ascii_upper(entries[i].first)) {
                throw std::runtime_error("names differ only by case: " + key_prefix + entries[i - 1].first + " and " +
                                         key_prefix + entries[i].first);
            }
        }
    }

    std::string hash(const fs::path& path, const std::string& key) {
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            throw std::runtime_error("cannot open " + key);
        }
        dorazo::Md5 md5;
        while (in) {
            in.read(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
            md5.update(buffer_.data(), static_cast<std::size_t>(in.gcount()));
        }
        if (in.bad()) {
            throw std::runtime_error("cannot read " + key);
        }
        return md5.final_hex_upper();
    }

    std::string table_;
    std::vector<char> buffer_;  // reused for every file
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make-hash-table <client_dir> > initial_hashes.csv\n");
        return 2;
    }
#ifdef _WIN32
    // Line feeds only: the data file is the same on every system.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    try {
        const fs::path root = dorazo::to_fs_path(argv[1]);
        if (!fs::is_directory(root)) {
            throw std::runtime_error("not a folder: " + std::string(argv[1]));
        }
        // Written only once the whole walk has succeeded: a failure leaves no
        // half table behind.
        Walker walker;
        walker.walk(root, "");
        if (walker.table().empty()) {
            throw std::runtime_error("no files in " + std::string(argv[1]));
        }
        std::fwrite(walker.table().data(), 1, walker.table().size(), stdout);
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
            throw std::runtime_error("cannot write the table");
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make-hash-table: %s\n", error.what());
        return 1;
    }
}
