// Placeholder: the game launch lands here.
#include "patcher/patcher.h"

namespace dorazo {

bool Patcher::run_eqgame_with_patchme() { return false; }

}  // namespace dorazo
