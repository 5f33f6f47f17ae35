// Placeholder: the file list and its verification land here.
#include "patcher/patcher.h"

namespace dorazo {

bool Patcher::get_latest_file_list() { return false; }
FileStatus Patcher::check_file_status(ProgressSink&) { return {}; }
std::optional<std::string> Patcher::get_expected_hash(const std::string&) { return std::nullopt; }

}  // namespace dorazo
