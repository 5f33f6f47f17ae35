// make-hash-table <client_dir> > initial_hashes.csv
//
// Writes the reference hash table of a client folder: one "path,digest" line
// per file, in the order the first-run validation walks it. The walk and the
// hashing are dorazo-publish's too (cli/client_walk.h).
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

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "app/platform.h"
#include "app/text.h"
#include "cli/client_walk.h"

namespace {

namespace fs = std::filesystem;

// The table with one "key,digest" line per file of the walk.
std::string make_table(const fs::path& root) {
    dorazo::cli::WalkRules rules;
    rules.ascii_only = true;
    rules.left_out_at_top = {"EQHOST.TXT", "EQCLIENT.INI", "EQLSUICONFIG.INI"};
    rules.refuse_comment_names_at_top = true;
    const std::vector<dorazo::cli::WalkedFile> files = dorazo::cli::walk_client_folder(root, rules);
    std::vector<fs::path> paths;
    paths.reserve(files.size());
    for (const auto& file : files) {
        paths.push_back(file.path);
    }
    const std::vector<std::string> digests = dorazo::cli::hash_files(paths);
    std::string table;
    for (std::size_t i = 0; i < files.size(); ++i) {
        table += files[i].joined("\\\\");
        table += ',';
        table += dorazo::ascii_lower(digests[i]);
        table += '\n';
    }
    return table;
}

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
        const std::string table = make_table(root);
        if (table.empty()) {
            throw std::runtime_error("no files in " + std::string(argv[1]));
        }
        std::fwrite(table.data(), 1, table.size(), stdout);
        if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
            throw std::runtime_error("cannot write the table");
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "make-hash-table: %s\n", error.what());
        return 1;
    }
}
