// Placeholder: the default eqclient.ini lands here.
#include "app/resources.h"

namespace dorazo {

const std::string_view EqClientDefaults::DEFAULT_CONTENT = "";

}  // namespace dorazo
