#include "client/system_encoding.h"

#include <windows.h>

namespace dorazo {

namespace {

// The system's ANSI code page, the one the game client reads its files in.
// Not CP_ACP: the program's manifest makes its own code page UTF-8.
UINT system_ansi_code_page() {
    DWORD code_page = 0;
    if (GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTANSICODEPAGE | LOCALE_RETURN_NUMBER,
                       reinterpret_cast<LPWSTR>(&code_page), sizeof code_page / sizeof(wchar_t)) == 0 ||
        code_page == 0) {
        return CP_ACP;
    }
    return code_page;
}

}  // namespace

std::optional<std::string> system_encoding_error(std::string_view raw) {
    if (!raw.empty() && MultiByteToWideChar(system_ansi_code_page(), MB_ERR_INVALID_CHARS, raw.data(),
                                            static_cast<int>(raw.size()), nullptr, 0) == 0) {
        return std::string("in the system code page");
    }
    return std::nullopt;
}

}  // namespace dorazo
