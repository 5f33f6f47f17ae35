// Placeholder: the patch run and its cancellation land here.
#include "patcher/patcher.h"

namespace dorazo {

void Patcher::run_patching_process(ProgressSink&, long long) {}
void Patcher::cancel_action(ProgressSink&) {}

}  // namespace dorazo
