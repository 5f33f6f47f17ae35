#pragma once
// The copy-character dialog and the copy it performs.

#include <string>
#include <string_view>
#include <utility>

#include <QDialog>

#include "app/constants.h"

namespace dorazo {

// Copies UI_<source><suffix> and <source><suffix> over the target's two files
// in the game directory, carrying content, permission bits and times.
// Returns (success, message for the player). Never throws.
[[nodiscard]] std::pair<bool, std::string> copy_character_profile(const std::string& selected_char,
                                                                  const std::string& new_char_name,
                                                                  const std::string& everquest_dir,
                                                                  std::string_view ini_suffix = INI_SUFFIX);

// The dialog. Created by PatcherApp::copy_char with the engine's game directory.
class CopyCharWindow : public QDialog {
    Q_OBJECT
public:
    CopyCharWindow(QWidget* parent, std::string everquest_dir);
};

}  // namespace dorazo
