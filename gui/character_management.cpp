// Placeholder: the copy-character dialog lands here.
#include "gui/character_management.h"

namespace dorazo {

std::pair<bool, std::string> copy_character_profile(const std::string&, const std::string&, const std::string&,
                                                    std::string_view) {
    return {false, "not available"};
}

CopyCharWindow::CopyCharWindow(QWidget* parent, std::string) : QDialog(parent) {}

}  // namespace dorazo
