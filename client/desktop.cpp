// Placeholder: the desktop helpers land here.
#include "client/desktop.h"

#include <cstdlib>

namespace dorazo {

void view_log() {}
void exit_action(Patcher&) { std::_Exit(0); }
std::string run_and_wait(const std::string&, const std::string&) { return "not available"; }

}  // namespace dorazo
