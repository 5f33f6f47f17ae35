// Splits one chat log the way a patch run does: logsplit_bench <log> <limit MB>.
// Exit status 1 when the log is still there afterwards (the split failed).
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "client/log_split.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: logsplit_bench <log> <limit MB>\n";
        return 2;
    }
    const std::string log = argv[1];
    const std::uint64_t limit = std::strtoull(argv[2], nullptr, 10) * 1024 * 1024;
    dorazo::split_log_file(log, limit, dorazo::get_highest_split_number(
                                           std::filesystem::path(log).parent_path(),
                                           dorazo::extract_unique_name(std::filesystem::path(log).filename().string())) +
                                           1);
    return std::filesystem::exists(log) ? 1 : 0;
}
