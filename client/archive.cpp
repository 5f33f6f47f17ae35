// Placeholder: retired-file archiving lands here.
#include "client/archive.h"

namespace dorazo {

std::vector<std::string> load_files_to_archive_from_csv(const std::string&) { return {}; }
void archive_files(const std::string&) {}

}  // namespace dorazo
