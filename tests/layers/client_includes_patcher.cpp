// Built only by the check that the layers hold: a file of the client layer
// that includes a header of the patch run, the layer above it, must not
// compile.
#include "patcher/patcher.h"
