#pragma once
// The window's fixed texts, sizes and colours; the engine's values are in
// app/constants.h.

#include <string_view>

namespace dorazo {

// The main window
inline constexpr std::string_view PATCHER_TITLE = "Dorazo Patcher";
inline constexpr std::string_view HEADLESS_MODE_ERROR = "Headless mode is not supported for this application.";
inline constexpr std::string_view WINDOW_GEOMETRY = "580x740";
inline constexpr int LOGO_CLICK_THRESHOLD = 10;
// The logo's logical size, and the least height it keeps on a small screen.
inline constexpr int LOGO_WIDTH = 560;
inline constexpr int LOGO_HEIGHT = 200;
inline constexpr int LEAST_LOGO_HEIGHT = 40;
inline constexpr std::string_view LOGO_HAIL_TITLE_SUFFIX = " - Reza, Vuzivaz";
inline constexpr std::string_view PATCHER_PROGRESS_TEXT = "Patcher Progress:";
inline constexpr std::string_view MB_LABEL = "MB";
inline constexpr std::string_view BUTTON_TEXT_PATCH_AND_RUN = "Patch and Run";
inline constexpr std::string_view BUTTON_TEXT_PATCH = "Patch";

// The copy-character dialog
inline constexpr std::string_view WINDOW_TITLE = "Copy Character Profile";
inline constexpr std::string_view CHAR_WINDOW_GEOMETRY = "450x280";
inline constexpr std::string_view DEFAULT_BG_COLOR = "#F0F0F0";
inline constexpr std::string_view BUTTON_TEXT_COPY_CHAR = "Copy Char";

}  // namespace dorazo
