#include "client/system_encoding.h"

#include <windows.h>

namespace dorazo {

std::optional<std::string> system_encoding_error(std::string_view raw) {
    if (!raw.empty() && MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, raw.data(), static_cast<int>(raw.size()),
                                            nullptr, 0) == 0) {
        return std::string("in the system code page");
    }
    return std::nullopt;
}

}  // namespace dorazo
