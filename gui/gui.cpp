// The main window's life: its bound values taken from the settings, its
// construction, and what closing it stops.
#include "gui/gui.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QLabel>
#include <QMainWindow>
#include <QObject>
#include <QScreen>
#include <QTextBrowser>
#include <QTimer>
#include <QWindow>

#include "app/constants.h"
#include "app/settings.h"
#include "gui/qt_helpers.h"
#include "patcher/patcher.h"

namespace dorazo {

namespace {

// The integer a switch shows: a stored true counts as 1, false as 0.
int switch_value(const SettingsMap& value) {
    if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    }
    if (value.is_number_integer() && value.get<long long>() >= 0 && value.get<long long>() <= 1) {
        return value.get<int>();
    }
    return setting_equals(value, 1) ? 1 : 0;
}

std::string setting_text(const SettingsMap& value) {
    if (value.is_string()) {
        return value.get<std::string>();
    }
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

PatcherApp::PatcherApp(QMainWindow& root, Patcher& patcher)
    : root_(root), patcher_(patcher), context_(std::make_unique<QObject>()), ui_(event_loop_of(*context_)) {
    const SettingsMap settings = patcher_.settings.snapshot();
    const auto value = [&settings](std::string_view key) -> SettingsMap {
        const auto found = settings.find(key);
        return found == settings.end() ? SettingsMap() : *found;
    };
    run_after_patch_var_ = switch_value(value(RUN_AFTER_PATCH_KEY));
    repatch_all_var_ = switch_value(value(REPATCH_ALL_KEY));
    enable_sound_var_ = switch_value(value(ENABLE_SOUND_KEY));
    use_eqemu_var_ = switch_value(value(USE_EQEMU_KEY));
    auto_split_var_ = switch_value(value(AUTO_SPLIT_KEY));
    // The size the run will be given: a stored size it cannot use (-5, 0, a
    // text) shows as the default it falls back on.
    const std::optional<long long> stored_size =
        settings.contains(LOG_SPLIT_SIZE_KEY) ? usable_split_size(setting_text(value(LOG_SPLIT_SIZE_KEY))) : std::nullopt;
    initial_split_size_ = std::to_string(stored_size.value_or(DEFAULT_ARCHIVE_SIZE_MB));
    first_use_var_ = !settings.contains(FIRST_USE_KEY) || setting_is_true(value(FIRST_USE_KEY)) ? 1 : 0;
    // A null or otherwise non-text last_directory names no folder: the field starts empty.
    const SettingsMap last_directory = value(LAST_DIRECTORY_KEY);
    initial_directory_ = last_directory.is_string() ? last_directory.get<std::string>() : std::string();
    current_version_ =
        settings.contains(CURRENT_VERSION_KEY) ? setting_text(value(CURRENT_VERSION_KEY)) : std::string(CURRENT_VERSION);

    create_widgets();
    fit_to_screen();  // creates the platform's window too
    // Closing the window (its close box, or the end of the desktop session)
    // stops whatever it started; sink calls and posted steps leave it alone.
    hook_events(&root_, [this](QObject*, QEvent* event) {
        if (event->type() == QEvent::Close) {
            on_window_closing();
        }
        // Shown, or framed by the window manager afterwards: the frame is
        // known now, and the window may have to shrink or move to stay whole
        // on the screen.
        if (event->type() == QEvent::Show ||
            (event->type() == QEvent::Move && root_.windowHandle() != nullptr &&
             root_.windowHandle()->frameMargins() != fitted_frame_)) {
            QTimer::singleShot(0, context_.get(), [this] { fit_to_screen(); });
        }
        return false;
    });
    QObject::connect(root_.windowHandle(), &QWindow::screenChanged, context_.get(), [this] { fit_to_screen(); });
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, context_.get(), [this] { on_window_closing(); });

    // The feed, then the two background checks, once the first frame is on
    // the screen: their threads (the HTTP client's start-up, name look-ups,
    // reading the feed) would otherwise take the processor from it. A window
    // that is not drawn within a second (started minimised) checks anyway.
    // Each touches the window only by posting to the UI thread.
    patch_notes_view->setPlainText(QStringLiteral("Loading patch notes..."));
    hook_events(logo_label, [this](QObject*, QEvent* event) {
        if (event->type() == QEvent::Paint && !site_checks_started_) {
            QTimer::singleShot(0, context_.get(), [this] { start_site_checks(); });
        }
        return false;
    });
    QTimer::singleShot(1000, context_.get(), [this] { start_site_checks(); });

    toggle_patch_button_text();
}

PatcherApp::~PatcherApp() {
    on_window_closing();  // callers still waiting on the UI thread are let go
    context_.reset();
    for (BackgroundTask* task : {&patching_, &cancel_, &update_check_, &wiki_, &notes_, &update_press_}) {
        task->join();
    }
}

// A closed window acts as Cancel: the run stops at its next cancellation
// point (a stalled download within a second) and the staging folder is
// cleared, so nothing goes on behind the player's back. The background
// requests see the closed dispatcher and give up. UI thread; runs once.
void PatcherApp::on_window_closing() {
    if (ui_.closed()) {
        return;
    }
    ui_.close();
    if (!site_checks_started_) {
        site_checks_started_ = true;  // never: nobody is left to see them
    }
    if (patching_.busy()) {
        patcher_.cancel_event.set();
        (void)cancel_.start([this] {
            patcher_.cancel_action(*this);  // its sink calls do nothing now
        });
    }
}

void PatcherApp::start_site_checks() {
    if (site_checks_started_) {
        return;
    }
    site_checks_started_ = true;
    load_patch_notes();
    check_for_update();
    check_wiki_status();
}

}  // namespace dorazo
