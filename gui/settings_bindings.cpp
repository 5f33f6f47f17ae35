// The switches and the split-size field kept in step with the settings map,
// and the logo's hidden clicks.
#include "gui/gui.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <system_error>

#include <QCheckBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMainWindow>
#include <QPushButton>

#include "app/constants.h"
#include "app/log.h"
#include "app/settings.h"
#include "app/text.h"
#include "gui/qt_helpers.h"
#include "gui/window_constants.h"
#include "patcher/patcher.h"

namespace dorazo {

// Parses a whole signed decimal number with white space allowed around it. For example, " +42 "
// trims to "+42", drops the plus and reads 42, while "12abc", "+-5", "" and values beyond long
// long's range all give nullopt.
std::optional<long long> read_integer(std::string_view text) {
    text = trim_white_space(text);
    if (text.empty()) {
        return std::nullopt;
    }
    // from_chars reads a minus sign but not a plus sign.
    if (text.front() == '+') {
        text.remove_prefix(1);
        // Without this check, "+-5" would read as -5 once the plus was dropped.
        if (text.empty() || text.front() == '-') {
            return std::nullopt;
        }
    }
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A range error or trailing characters, as in "7x", make the whole text unreadable rather than
    // accepting the digits before them.
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

bool is_numeric_field_key(const QKeyEvent& event) {
    // Shortcuts (Ctrl+A, Ctrl+C, Ctrl+V, Ctrl+Z; Cmd on a Mac) edit; Ctrl
    // with Alt is AltGr on Windows, which types a character.
    const Qt::KeyboardModifiers modifiers = event.modifiers();
    // Any shortcut chord is let through so editing keeps working; the digit test below applies
    // only to plain typing.
    if ((modifiers & (Qt::ControlModifier | Qt::MetaModifier)) != 0 && (modifiers & Qt::AltModifier) == 0) {
        return true;
    }
    // Keys that type nothing (arrows, Home, End, Backspace, Delete, Tab) edit.
    const QString text = event.text();
    if (text.isEmpty() || std::any_of(text.begin(), text.end(), [](QChar c) { return !c.isPrint(); })) {
        return true;
    }
    // Typed text passes only when every character is 0-9, so "5" is accepted and "-" or "a" is
    // refused.
    return std::all_of(text.begin(), text.end(), [](QChar c) { return c >= u'0' && c <= u'9'; });
}

void PatcherApp::toggle_patch_button_text() {
    // Alt+P presses it, whichever its text.
    patch_and_run_button->setText(u'&' + qt_text(run_after_patch_var_ == 1 ? BUTTON_TEXT_PATCH_AND_RUN : BUTTON_TEXT_PATCH));
}

void PatcherApp::on_checkbox_toggle() {
    {
        // The settings mutex is held only for these map writes; the split size and the save below
        // run after it is released.
        std::lock_guard guard(patcher_.settings.mutex());
        SettingsMap& map = patcher_.settings.map();
        map[RUN_AFTER_PATCH_KEY] = run_after_patch_var_;
        map[REPATCH_ALL_KEY] = repatch_all_var_;
        map[ENABLE_SOUND_KEY] = enable_sound_var_;
        map[USE_EQEMU_KEY] = use_eqemu_var_;
        map[AUTO_SPLIT_KEY] = auto_split_var_;
    }
    // Zero or negative text parses here but is refused by the long long overload, which leaves the
    // stored size unchanged. Only unreadable text falls back to the default.
    if (const auto size = read_integer(std_text(archive_size_entry->text()))) {
        on_log_split_size_change(*size);
    } else {
        logger().warn("Invalid value for log_split_size, using default.");
        patcher_.settings.set(LOG_SPLIT_SIZE_KEY, DEFAULT_ARCHIVE_SIZE_MB);
    }
    toggle_patch_button_text();
    // Saved here as well, so the checkbox values reach disk even when the split size was not
    // accepted.
    save_settings(patcher_.settings, patcher_.config_dir);
}

void PatcherApp::on_log_split_size_change(const std::string& new_size) {
    const auto size = read_integer(new_size);
    if (!size) {
        logger().error("Invalid log split size entered. Must be a number.");
        return;
    }
    on_log_split_size_change(*size);
}

void PatcherApp::on_log_split_size_change(long long new_size) {
    // Zero and negatives are logged and dropped, so the previous setting stays.
    if (new_size > 0) {
        patcher_.settings.set(LOG_SPLIT_SIZE_KEY, new_size);
        save_settings(patcher_.settings, patcher_.config_dir);
        logger().info("Log split size updated to {} MB", new_size);
    } else {
        logger().warn("Log split size must be a positive integer.");
    }
}

bool PatcherApp::validate_numeric_input(const QKeyEvent& event) { return is_numeric_field_key(event); }

void PatcherApp::on_fresh_start_toggle() {
    // The checkbox variable is an int, and only 1 counts as on.
    const bool on = first_use_var_ == 1;
    patcher_.settings.set(FIRST_USE_KEY, on);
    save_settings(patcher_.settings, patcher_.config_dir);
    logger().info("'first_use' set to: {}", on ? "True" : "False");
}

void PatcherApp::on_logo_click() {
    ++click_count_;
    // Each count is matched exactly once: click LOGO_CLICK_THRESHOLD (10) appends the title
    // suffix, click 20 shows the fresh-start toggle, and later clicks only raise the count.
    if (click_count_ == LOGO_CLICK_THRESHOLD) {
        update_title_with_hail();
    } else if (click_count_ == 20) {
        fresh_start_toggle->show();
    }
}

// Each call appends the suffix again; on_logo_click makes this call only once.
void PatcherApp::update_title_with_hail() { root_.setWindowTitle(root_.windowTitle() + qt_text(LOGO_HAIL_TITLE_SUFFIX)); }

}  // namespace dorazo
