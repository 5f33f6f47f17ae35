// What the main window's buttons do: start a run, choose the game directory,
// cancel, and open the log, a web page or the copy-character dialog.
#include "gui/gui.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <system_error>

#include <QDesktopServices>
#include <QDir>
#include <QFileDialog>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

#include "app/constants.h"
#include "app/log.h"
#include "app/platform.h"
#include "app/settings.h"
#include "client/desktop.h"
#include "gui/character_management.h"
#include "gui/qt_helpers.h"
#include "patcher/launch.h"
#include "patcher/patcher.h"

namespace dorazo {

namespace {

namespace fs = std::filesystem;

bool is_folder(const fs::path& path) {
    std::error_code error;
    return !path.empty() && fs::is_directory(path, error);
}

// The folder the chooser opens in: the one the field names, or its nearest
// parent that exists; "" (the chooser's own choice) when none does.
QString start_folder(const fs::path& typed) {
    std::error_code error;
    for (fs::path path = typed; !path.empty(); path = path.parent_path()) {
        if (fs::is_directory(path, error)) {
            return qt_path(path);
        }
        if (path == path.parent_path()) {
            break;  // the root, and no folder there
        }
    }
    return {};
}

}  // namespace

std::optional<long long> usable_split_size(std::string_view text) {
    const auto size = read_integer(text);
    if (!size || *size <= 0) {
        return std::nullopt;
    }
    return size;
}

bool is_web_link(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() && (scheme == u"http" || scheme == u"https");
}

void PatcherApp::start_patching_process() {
    // The field's text is the one form the settings keep; the engine takes the path.
    const QString typed = dir_entry->text();
    const fs::path game_dir = path_of(typed);
    if (!is_folder(game_dir)) {
        QMessageBox::critical(&root_, QStringLiteral("Invalid Directory"),
                              QStringLiteral("The specified directory does not exist."));
        return;
    }
    if (!holds_eqgame(game_dir)) {
        QMessageBox::critical(&root_, QStringLiteral("Invalid Directory"),
                              QStringLiteral("The selected directory does not contain 'eqgame.exe'."));
        return;
    }
    patcher_.set_everquest_dir(game_dir);
    patcher_.settings.set(LAST_DIRECTORY_KEY, std_text(typed));
    save_settings(patcher_.settings, patcher_.config_dir);

    // One run at a time: a click while the last worker is still ending only saves the directory.
    if (patching_.busy()) {
        return;
    }
    // An empty field or 0 is taken as unreadable text: 0 would make every
    // chat-log line a file of its own.
    const std::optional<long long> usable = usable_split_size(std_text(archive_size_entry->text()));
    if (!usable) {
        logger().warn("Invalid value for log_split_size, using default.");
    }
    const long long split_size = usable.value_or(DEFAULT_ARCHIVE_SIZE_MB);
    logger().info("Starting patching process with log split size: {} MB", split_size);
    patch_and_run_button->setEnabled(false);
    pending_details_.reset();  // the last run's summary goes too
    clear_download_details();
    // The run's progress in sight, where the controls scroll on a small screen.
    follow_progress();

    (void)patching_.start([this, split_size] {
        try {
            patcher_.run_patching_process(*this, split_size);
        } catch (const std::exception& error) {
            logger().error("An error occurred during the patching process: {}", error.what());
        }
    });
}

void PatcherApp::browse_directory() {
    // Qt's chooser answers with "/" between folders on every system; the
    // field, the engine and the settings take the system's own separators.
    const QString chosen =
        QDir::toNativeSeparators(QFileDialog::getExistingDirectory(&root_, QString(), start_folder(path_of(dir_entry->text()))));
    if (chosen.isEmpty()) {
        return;  // the chooser was cancelled
    }
    const fs::path game_dir = path_of(chosen);
    if (!is_folder(game_dir)) {
        QMessageBox::warning(&root_, QStringLiteral("Invalid Directory"),
                             QStringLiteral("The selected directory does not exist. Please choose a valid directory."));
        dir_entry->clear();
        return;
    }
    if (!holds_eqgame(game_dir)) {
        QMessageBox::warning(
            &root_, QStringLiteral("Missing File"),
            QStringLiteral("The selected directory does not contain 'eqgame.exe'. Please choose a valid EverQuest directory."));
        dir_entry->clear();
        return;
    }
    dir_entry->setText(chosen);
    patcher_.set_everquest_dir(game_dir);
    logger().debug("Selected new directory: {}", from_fs_path(patcher_.everquest_dir()));
    patcher_.settings.set(LAST_DIRECTORY_KEY, std_text(chosen));
    save_settings(patcher_.settings, patcher_.config_dir);
    toggle_patch_button_text();
}

void PatcherApp::cancel() {
    // The clean-up pauses, deletes and waits for an installation: not on the
    // UI thread. Its sink calls hop back in the order it makes them. A press
    // while the last one is still clearing the staging folder does nothing.
    (void)cancel_.start([this] { patcher_.cancel_action(*this); });
}

void PatcherApp::open_log() {
    if (!view_log(patcher_.config_dir)) {
        show_copyable_error(
            &root_, QStringLiteral("Error"),
            qt_text("Failed to open the log file. You can open it yourself: " +
                    from_fs_path(log_file_path(patcher_.config_dir))));
    }
}

void PatcherApp::open_patch_notes_link(const QUrl& url) {
    // Only web pages leave the notes, and only for the browser: a file, a
    // share, a script or a relative link goes nowhere.
    if (is_web_link(url)) {
        open_url(std_text(url.toString(QUrl::FullyEncoded)));
    } else {
        logger().warn("Ignored a patch-notes link that is not a web address: {}", std_text(url.toString()));
    }
}

void PatcherApp::open_url(const std::string& url) {
    // Qt offers no way to ask for a new browser window. Where nothing can
    // open the page (no browser, no opener), the player gets the address.
    if (!QDesktopServices::openUrl(QUrl(qt_text(url)))) {
        logger().error("Failed to open {} in the browser", url);
        show_copyable_error(&root_, QStringLiteral("Error"),
                            qt_text("Failed to open the web browser. Please visit the link manually: " + url));
    }
}

void PatcherApp::copy_char() {
    // Owned by the main window and deleted when closed; the grab keeps the
    // main window from taking input meanwhile.
    auto* dialog = new CopyCharWindow(&root_, patcher_.everquest_dir());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->show();
}

}  // namespace dorazo
