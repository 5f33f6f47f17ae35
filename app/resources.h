#pragma once
// Built-in program data.

#include <string_view>

namespace dorazo {

struct EqClientDefaults {
    // The default eqclient.ini: 1249 ASCII characters in 56 lines, the last
    // (four blanks) without a line end.
    static const std::string_view DEFAULT_CONTENT;
};

}  // namespace dorazo
