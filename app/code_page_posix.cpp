#include "app/code_page.h"

namespace dorazo {

// Elsewhere Qt decodes every named encoding itself (through ICU).
std::optional<std::string> utf8_from_code_page(unsigned /*code_page*/, std::string_view /*bytes*/) {
    return std::nullopt;
}

}  // namespace dorazo
