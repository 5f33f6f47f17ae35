// The engine benchmark's driver: runs one engine stage the way a patch run
// does, so bench/engine can time it against the standard tools.
//
//   engine_bench verify <game dir> <file list>    compares the folder with the list, Repatch All
//                                                 off (the digest cache in the configuration
//                                                 directory is consulted and written)
//   engine_bench download <file list> [<facts>]   downloads every listed file into staging; with
//                                                 facts ("path,sha256,size" lines, what a release
//                                                 statement gives) each download is also checked by
//                                                 size and SHA-256, as a build with a key does
//   engine_bench index <file> <server dir>        writes the file's block index into the server
//                                                 folder as dorazo-publish does without a key
//                                                 (.dorazo-blocks/md5-<MD5>)
//
// The configuration directory follows HOME; the patch server follows
// DORAZO_PATCH_DOWNLOAD_URL.
#include <cstdio>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "app/block_index.h"
#include "app/csv.h"
#include "app/files.h"
#include "app/md5.h"
#include "app/platform.h"
#include "app/settings.h"
#include "patcher/patcher.h"

namespace {

class NullSink : public dorazo::ProgressSink {
public:
    void update_progress_message(const std::string&) override {}
    void update_progress_bar(double) override {}
    void show_error(const std::string&, const std::string&) override {}
    void enable_patch_button() override {}
    void disable_patch_button() override {}
    void enable_cancel_button() override {}
    void disable_cancel_button() override {}
};

int usage() {
    std::fprintf(stderr, "usage: engine_bench verify <game dir> <file list> | download <file list> [<facts>] | "
                         "index <file> <server dir>\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    using namespace dorazo;
    if (argc < 3) {
        return usage();
    }
    const std::string mode = argv[1];
    Settings settings(default_settings("."));
    NullSink sink;
    const fs::path config_dir = to_fs_path(get_config_dir());

    if (mode == "verify" && argc == 4) {
        settings.set("repatch_all", 0);
        Patcher patcher(to_fs_path(argv[2]), settings, "", config_dir);
        fs::create_directories(config_dir);
        fs::copy_file(argv[3], patcher.local_file_list_path(), fs::copy_options::overwrite_existing);
        const FileStatus status = patcher.check_file_status(sink);
        std::printf("missing=%zu changed=%zu\n", status.missing.size(), status.changed.size());
        return status.missing.empty() && status.changed.empty() ? 0 : 1;
    }
    if (mode == "download" && (argc == 3 || argc == 4)) {
        Patcher patcher(".", settings, "", config_dir);
        std::map<std::string, std::pair<std::string, std::uint64_t>> facts;
        if (argc == 4) {
            for (const CsvRecord& row : parse_csv(read_file_bytes(argv[3]))) {
                facts[row.at(0)] = {row.at(1), std::stoull(row.at(2))};
            }
        }
        std::vector<FileEntry> files;
        for (const CsvRecord& row : parse_csv(read_file_bytes(argv[2]))) {
            FileEntry entry{row.at(0), row.at(1)};
            if (const auto found = facts.find(entry.path); found != facts.end()) {
                entry.expected_sha256 = found->second.first;
                entry.expected_size = found->second.second;
            }
            files.push_back(std::move(entry));
        }
        const std::vector<std::string> failed = patcher.download_to_staging(files, patcher.cancel_event, sink);
        std::printf("downloaded=%zu failed=%zu\n", files.size() - failed.size(), failed.size());
        return failed.empty() ? 0 : 1;
    }
    if (mode == "index" && argc == 4) {
        const fs::path file = to_fs_path(argv[2]);
        BlockIndex index = index_file(file);
        // The MD5 from a read of its own, as the publisher has it from its hashing pass.
        Md5 md5;
        std::ifstream in(file, std::ios::binary);
        std::string block(std::size_t{1} << 20, '\0');
        while (in) {
            in.read(block.data(), static_cast<std::streamsize>(block.size()));
            md5.update(block.data(), static_cast<std::size_t>(in.gcount()));
        }
        index.digest_kind = DigestAlgorithm::md5;
        index.file_digest = md5.final_hex_upper();
        const fs::path target = to_fs_path(argv[3]) / to_fs_path(block_index_path(DigestAlgorithm::md5, index.file_digest));
        fs::create_directories(target.parent_path());
        write_file_atomically(target, block_index_bytes(index));
        std::printf("%s\n", index.file_digest.c_str());
        return 0;
    }
    return usage();
}
