#pragma once
// The two images built into the program, as Base64 text of PNG files
// (assets/art/draw.sh draws them and regenerates gui/images.cpp).

#include <string_view>

namespace dorazo {

struct Images {
    // The logo above the controls: 560 x 200, 8-bit RGB.
    static const std::string_view IMG1_BASE64;
    // The same logo drawn at 1120 x 400, for screens at 200 %.
    static const std::string_view IMG1_2X_BASE64;
    // The window icon of every window: 32 x 32, 8-bit RGBA.
    static const std::string_view IMG2_BASE64;
};

}  // namespace dorazo
