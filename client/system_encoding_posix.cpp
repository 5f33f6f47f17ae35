/*
 * Checks against UTF-8, the default encoding off Windows, prefixing the validator's message.
 */
#include "client/system_encoding.h"

#include "client/utf8.h"

namespace dorazo {

std::optional<std::string> system_encoding_error(std::string_view raw) {
    if (auto error = utf8_error(raw)) {
        return "as UTF-8: " + *error;
    }
    return std::nullopt;
}

}  // namespace dorazo
