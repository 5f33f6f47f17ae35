// The engine benchmark's driver: runs one engine stage the way a patch run
// does, so bench/engine can time it against the standard tools.
//
//   engine_bench verify <game dir> <file list>    compares the folder with the list, Repatch All
//                                                 off (the digest cache in the configuration
//                                                 directory is consulted and written)
//   engine_bench download <file list>             downloads every listed file into staging
//
// The configuration directory follows HOME; the patch server follows
// DORAZO_PATCH_DOWNLOAD_URL.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "app/csv.h"
#include "app/files.h"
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
    std::fprintf(stderr, "usage: engine_bench verify <game dir> <file list> | download <file list>\n");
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

    if (mode == "verify" && argc == 4) {
        settings.set("repatch_all", 0);
        Patcher patcher(argv[2], settings, "", "");
        fs::create_directories(to_fs_path(get_config_dir()));
        fs::copy_file(argv[3], to_fs_path(patcher.local_file_list_path()), fs::copy_options::overwrite_existing);
        const FileStatus status = patcher.check_file_status(sink);
        std::printf("missing=%zu changed=%zu\n", status.missing.size(), status.changed.size());
        return status.missing.empty() && status.changed.empty() ? 0 : 1;
    }
    if (mode == "download") {
        Patcher patcher(".", settings, "", "");
        std::vector<FileEntry> files;
        for (const CsvRecord& row : parse_csv(read_file_bytes(argv[2]))) {
            files.push_back({row.at(0), row.at(1)});
        }
        const std::vector<std::string> failed = patcher.download_to_staging(files, patcher.cancel_event, sink);
        std::printf("downloaded=%zu failed=%zu\n", files.size() - failed.size(), failed.size());
        return failed.empty() ? 0 : 1;
    }
    return usage();
}
