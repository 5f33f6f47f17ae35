// Placeholder: the staging download and installation land here.
#include "patcher/patcher.h"

namespace dorazo {

std::vector<std::string> Patcher::download_to_staging(const std::vector<FileEntry>&, CancelEvent&, ProgressSink&) {
    return {};
}
bool Patcher::replace_game_files(ProgressSink&) { return true; }
void Patcher::cleanup_staging_area() {}
void Patcher::update_first_use_or_repatch_files(ProgressSink&) {}

}  // namespace dorazo
