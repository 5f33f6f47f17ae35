#pragma once

#include <string>

#include "app/process.h"  // start_detached, run_and_wait

namespace dorazo {

class Patcher;

// Opens patcher.log of the configuration directory with the desktop's default
// application (xdg-open / open / the shell's open) and returns without waiting
// for it; failures are logged only.
void view_log();

// Logs "Exiting the patcher application." and ends the process at once with
// status 0: no save, no waiting for threads.
[[noreturn]] void exit_action(Patcher& patcher);

}  // namespace dorazo
