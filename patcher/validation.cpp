// Placeholder: the first-run validation lands here.
#include "patcher/patcher.h"

namespace dorazo {

std::vector<std::string> Patcher::validate_initial_files(ProgressSink&) { return {}; }

}  // namespace dorazo
