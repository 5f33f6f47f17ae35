#pragma once

#include <string>

namespace dorazo {

class Patcher;

// Opens patcher.log of the configuration directory with the desktop's default
// application (xdg-open / open / the shell's open) and returns without waiting
// for it; failures are logged only.
void view_log();

// Logs "Exiting the patcher application." and ends the process at once with
// status 0: no save, no waiting for threads.
[[noreturn]] void exit_action(Patcher& patcher);

#ifndef _WIN32
// Starts `program` with one argument and returns at once, without waiting for
// it. Returns an error description when it cannot be started, "" on success.
[[nodiscard]] std::string start_detached(const std::string& program, const std::string& argument);
#endif

// Runs `program` with one argument and waits for it, ignoring its exit status.
// Returns an error description when it cannot be started, "" on success.
[[nodiscard]] std::string run_and_wait(const std::string& program, const std::string& argument);

}  // namespace dorazo
