#pragma once
// The copy-character dialog and the copy it performs.

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <QDialog>

#include "app/constants.h"

class QLabel;
class QListWidget;

namespace dorazo {

// Copies UI_<source><suffix> and <source><suffix> over the target's two files
// in the game directory, carrying content, permission bits and times; each
// destination is written beside itself and renamed into place. Returns
// (success, message for the player). Runs on the caller's thread; never throws.
[[nodiscard]] std::pair<bool, std::string> copy_character_profile(const std::string& selected_char,
                                                                  const std::string& new_char_name,
                                                                  const std::filesystem::path& everquest_dir,
                                                                  std::string_view ini_suffix = INI_SUFFIX);

// The dialog. Created on the heap by PatcherApp::copy_char with the engine's
// game directory; the parent (the main window) owns it, and closing it deletes
// it. Everything here runs on the UI thread.
class CopyCharWindow : public QDialog {
    Q_OBJECT
public:
    CopyCharWindow(QWidget* parent, std::filesystem::path everquest_dir);

    // Refills one list with the character names of the game directory, in the
    // directory listing's order. A directory that cannot be listed leaves the
    // list empty, logs the failure and says so in the status text.
    void populate_char_list(QListWidget* listbox);
    // The "Copy Char" button's action.
    void copy_character();
    // Sets the status text and its colour (a named colour such as "green" or "red").
    void update_status(const std::string& message, const std::string& color = "green");

    [[nodiscard]] const std::filesystem::path& everquest_dir() const { return everquest_dir_; }
    [[nodiscard]] QListWidget* source_listbox() const { return source_listbox_; }
    [[nodiscard]] QListWidget* target_listbox() const { return target_listbox_; }
    [[nodiscard]] QLabel* status_label() const { return status_label_; }

private:
    void create_widgets();
    void fit_size();

    std::filesystem::path everquest_dir_;
    QListWidget* source_listbox_ = nullptr;
    QListWidget* target_listbox_ = nullptr;
    QLabel* status_label_ = nullptr;
};

}  // namespace dorazo
