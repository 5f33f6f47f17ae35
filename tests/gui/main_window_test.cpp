// The main window, offscreen: switches and the split-size field bound to the
// settings file, the logo clicks, the directory checks and their dialogs, the
// progress display and the progress sink across threads, and a whole run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <QAccessible>
#include <QApplication>
#include <QCheckBox>
#include <QDesktopServices>
#include <QInputMethodEvent>
#include <QTextCursor>
#include <QUrl>
#include <QClipboard>
#include <QDir>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>

#include <gtest/gtest.h>

#include "app/constants.h"
#include "app/endpoints.h"
#include "app/settings.h"
#include "gui/character_management.h"
#include "gui/gui.h"
#include "gui/images.h"
#include "patcher/patcher.h"
#include "tests/gui/gui_test_support.h"
#include "tests/support/test_support.h"

namespace dorazo::test {
namespace {

using namespace std::chrono_literals;

// Converts text to a std::string so GoogleTest can print it in failure messages.
std::string text_of(const QString& text) { return text.toStdString(); }

// A control's text as the player reads it: the mnemonic's marker left out.
QString shown_text(const QString& text) { return QString(text).remove(u'&'); }

// Calls `seen` for each event of one type that reaches `watched` while it lives.
class EventFilterProbe : public QObject {
public:
    // Installs itself on `watched`, and its destructor removes itself again. The watched object
    // must therefore outlive the probe.
    EventFilterProbe(QObject* watched, QEvent::Type type, std::function<void()> seen)
        : watched_(watched), type_(type), seen_(std::move(seen)) {
        watched_->installEventFilter(this);
    }
    ~EventFilterProbe() override { watched_->removeEventFilter(this); }
    // Returns false, so the event still reaches the watched object: the probe only observes.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == type_) {
            seen_();
        }
        return false;
    }

private:
    QObject* watched_;
    QEvent::Type type_;
    std::function<void()> seen_;
};

// Each test builds its settings, Patcher, QMainWindow and PatcherApp through open_window. The
// endpoints point at a port that refuses connections unless a test points them at its own
// TestServer. The test must do this before open_window, which copies endpoints_ into the Patcher.
class MainWindowTest : public SandboxedTest {
protected:
    void SetUp() override {
        SandboxedTest::SetUp();
        // Closing the last visible window, as several tests do, then does not ask the shared
        // QApplication to quit.
        QApplication::setQuitOnLastWindowClosed(false);
        fs::create_directories(config_dir());
        // Port 1 refuses at once: the feed, the version file and the wiki fail without waiting.
        endpoints_.patch_download_url = "http://127.0.0.1:1/";
        endpoints_.patch_notes_rss_url = "http://127.0.0.1:1/feed.rss";
        endpoints_.wiki_status_url = "http://127.0.0.1:1";
        // The game directory exists but holds no eqgame.exe unless a test writes one.
        game_dir_ = sandbox() / "game";
        fs::create_directories(game_dir_);
    }

    void TearDown() override {
        close_window();
        SandboxedTest::TearDown();
    }

    // The default settings built around game_dir_.
    [[nodiscard]] SettingsMap defaults() const { return default_settings(game_dir_.string()); }

    // Tears down in reverse order of construction. The app was built on the window and the
    // patcher, and the patcher on the settings, so each goes before what it was built on.
    void close_window() {
        app_.reset();
        root_.reset();
        patcher_.reset();
        settings_.reset();
    }

    // Removing settings.json first means saved_settings() and settings_file_exists() reflect only
    // what this window writes.
    void open_window(SettingsMap initial) {
        close_window();
        fs::remove(config_dir() / "settings.json");
        settings_ = std::make_unique<Settings>(std::move(initial));
        // last_directory may be null, a number or a boolean. In those cases the Patcher is given
        // an empty directory.
        const SettingsMap last_directory = settings_->get("last_directory");
        patcher_ = std::make_unique<Patcher>(last_directory.is_string() ? last_directory.get<std::string>() : "",
                                             *settings_, endpoints_.csv_url(), config_dir());
        // The endpoints are copied after construction. A change to endpoints_ made after this call
        // does not reach the window.
        patcher_->endpoints = endpoints_;
        // A refused connection is retried like any transient failure: short
        // pauses keep the runs that fail at the refusing port brief, and the
        // wait for their end well inside its limit on a slow machine.
        patcher_->timings.retry_delays.assign(3, 20ms);
        root_ = std::make_unique<QMainWindow>();
        // The logo test expects its text to be added to this title.
        root_->setWindowTitle("Dorazo Patcher 1.0.7");
        app_ = std::make_unique<PatcherApp>(*root_, *patcher_);
        root_->show();
        // The window must be active for the focus and keyboard tests to deliver key events to its
        // widgets.
        root_->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(root_.get()));
    }
    void open_window() { open_window(defaults()); }

    // Serves an RSS feed of `items` (its <item> elements) from `server`, which
    // it starts, as the window's patch notes.
    void serve_feed(TestServer& server, const std::string& items) {
        // `items` is captured by value, so the handler keeps its own copy after this call returns.
        server.server().Get("/feed.rss", [items](const httplib::Request&, httplib::Response& response) {
            response.set_content("<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>N</title>" + items +
                                     "</channel></rss>",
                                 "application/rss+xml");
        });
        server.start();
        // Only reaches the window if called before open_window.
        endpoints_.patch_notes_rss_url = server.url("/feed.rss");
    }

    // Parses the file on disk, so the check sees what was saved rather than what is held in
    // memory.
    [[nodiscard]] SettingsMap saved_settings() const {
        return SettingsMap::parse(read_file(config_dir() / "settings.json"));
    }
    [[nodiscard]] bool settings_file_exists() const { return fs::exists(config_dir() / "settings.json"); }

    // Matches the text a player sees, with the mnemonic marker removed. Returns nullptr, after a
    // non-fatal failure, when no switch has that text.
    [[nodiscard]] QCheckBox* switch_named(const QString& text) const {
        for (QCheckBox* box : root_->findChildren<QCheckBox*>()) {
            if (shown_text(box->text()) == text) {
                return box;
            }
        }
        ADD_FAILURE() << "no switch " << text.toStdString();
        return nullptr;
    }

    // Clicks at the centre of the widget.
    void click(QWidget* widget) { QTest::mouseClick(widget, Qt::LeftButton); }

    // Runs `work` on another thread while this (the UI) thread keeps its event loop going.
    template <typename Work>
    [[nodiscard]] bool finishes_on_worker(Work work, std::chrono::milliseconds limit = 5s) {
        // std::async with launch::async runs `work` on a new thread. Pumping the UI events every 5
        // ms lets the worker's queued, waited-for calls into the window complete. If the limit
        // passes, false is returned, but the future's destructor still blocks until the work ends.
        std::future<void> done = std::async(std::launch::async, std::move(work));
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (done.wait_for(0ms) != std::future_status::ready) {
            if (std::chrono::steady_clock::now() > deadline) {
                return false;
            }
            QTest::qWait(5);
        }
        return true;
    }

    fs::path game_dir_;
    // The servers the window's Patcher is given; tests point them at their own.
    Endpoints endpoints_ = default_endpoints();
    std::unique_ptr<Settings> settings_;
    std::unique_ptr<Patcher> patcher_;
    std::unique_ptr<QMainWindow> root_;
    std::unique_ptr<PatcherApp> app_;
};

TEST_F(MainWindowTest, window_has_its_fixed_size_and_every_button_lies_inside_it) {
    open_window();
    // 580 wide, or as wide as the controls need in a wider interface font.
    const auto* area = qobject_cast<QScrollArea*>(root_->centralWidget());
    ASSERT_NE(area, nullptr);
    // The width is at least 580 and grows to the central widget's minimum size hint. The height is
    // always 740.
    EXPECT_EQ(root_->size(), QSize(std::max(580, area->widget()->minimumSizeHint().width()), 740));
    EXPECT_EQ(root_->minimumSize(), root_->maximumSize());
    EXPECT_EQ(app_->logo_label->pixmap().size(), QSize(560, 200));
    EXPECT_EQ(app_->progress_bar->width(), 300);
    const QRect window_rect(QPoint(0, 0), root_->size());
    // Every visible button inside the window, mapped into the window's coordinates, must lie fully
    // within the window's rectangle. Widgets without a parent, the top-level windows, are skipped.
    for (QWidget* widget : root_->findChildren<QWidget*>()) {
        if (widget->isVisible() && widget->parentWidget() != nullptr && widget->inherits("QAbstractButton")) {
            const QRect rect(widget->mapTo(root_.get(), QPoint(0, 0)), widget->size());
            EXPECT_TRUE(window_rect.contains(rect)) << text_of(widget->property("text").toString());
        }
    }
}

TEST_F(MainWindowTest, a_fresh_start_shows_the_default_texts_switches_and_version) {
    open_window();
    EXPECT_EQ(app_->dir_entry->text(), QString::fromStdString(game_dir_.string()));
    EXPECT_EQ(app_->archive_size_entry->text(), "100");
    EXPECT_EQ(shown_text(app_->patch_and_run_button->text()), "Patch and Run");
    // The message label starts with a single space, not empty text.
    EXPECT_EQ(app_->progress_message_label->text(), " ");
    EXPECT_EQ(app_->progress_label->text(), "0%");
    EXPECT_EQ(app_->progress_bar->value(), 0);
    EXPECT_EQ(app_->current_version(), "1.0.7");
    // Each switch's text, with its state under the default settings.
    for (const auto& [name, on] : std::vector<std::pair<QString, bool>>{{"Run After Patch", true},
                                                                       {"Repatch All", true},
                                                                       {"Enable Sound", true},
                                                                       {"Use EQEmu for Login Server", false},
                                                                       {"Split Log Files When They Reach:", true}}) {
        EXPECT_EQ(switch_named(name)->isChecked(), on) << name.toStdString();
    }
}

TEST_F(MainWindowTest, a_fresh_start_enables_patch_and_cancel_and_hides_fresh_start) {
    open_window();
    EXPECT_TRUE(app_->cancel_button->isEnabled());
    EXPECT_TRUE(app_->patch_and_run_button->isEnabled());
    EXPECT_FALSE(app_->wiki_button->isEnabled());
    EXPECT_FALSE(app_->update_button->isEnabled());
    // The fresh-start switch stays hidden until the logo has been clicked twenty times.
    EXPECT_FALSE(app_->fresh_start_toggle->isVisible());
}

TEST_F(MainWindowTest, a_feed_that_refuses_the_connection_leaves_unable_to_fetch_in_the_notes) {
    open_window();
    // The feed is fetched in the background, so the text can arrive after the window is shown.
    EXPECT_TRUE(eventually([this] { return app_->patch_notes_view->toPlainText() == "Unable to fetch patch notes."; }))
        << text_of(app_->patch_notes_view->toPlainText());
}

TEST_F(MainWindowTest, settings_decide_the_initial_switches_texts_and_version) {
    SettingsMap initial = defaults();
    // run_after_patch stored as 0 turns the button's text into "Patch". Erasing log_split_size
    // makes the field fall back to 100.
    initial["run_after_patch"] = 0;
    initial["use_eqemu"] = true;
    initial.erase("log_split_size");
    // first_use stored as false leaves the fresh-start switch unchecked.
    initial["first_use"] = false;
    initial["current_version"] = "1.0.5";
    open_window(initial);
    EXPECT_EQ(shown_text(app_->patch_and_run_button->text()), "Patch");
    EXPECT_FALSE(switch_named("Run After Patch")->isChecked());
    EXPECT_TRUE(switch_named("Use EQEmu for Login Server")->isChecked());
    EXPECT_EQ(app_->archive_size_entry->text(), "100");
    EXPECT_FALSE(app_->fresh_start_toggle->isChecked());
    EXPECT_EQ(app_->current_version(), "1.0.5");
    EXPECT_EQ(root_->windowTitle(), "Dorazo Patcher 1.0.7");
}

TEST_F(MainWindowTest, each_switch_writes_its_value_and_saves_the_settings) {
    open_window();
    const std::vector<std::pair<QString, std::string>> switches = {{"Run After Patch", "run_after_patch"},
                                                                   {"Repatch All", "repatch_all"},
                                                                   {"Enable Sound", "enable_sound"},
                                                                   {"Use EQEmu for Login Server", "use_eqemu"},
                                                                   {"Split Log Files When They Reach:", "auto_split"}};
    for (const auto& [name, key] : switches) {
        // Each key must hold an integer 0 or 1. `1 - before` turns 1 into 0 and 0 into 1.
        const int before = settings_->get(key).get<int>();
        click(switch_named(name));
        EXPECT_EQ(settings_->get(key), 1 - before) << key;
        EXPECT_EQ(saved_settings()[key], 1 - before) << key;
        click(switch_named(name));
        EXPECT_EQ(saved_settings()[key], before) << key;
    }
    // Saving on a switch click also writes the split size from the field: 100 by default.
    EXPECT_EQ(saved_settings()["log_split_size"], 100);
}

TEST_F(MainWindowTest, run_after_patch_switch_renames_the_patch_button) {
    open_window();
    click(switch_named("Run After Patch"));
    EXPECT_EQ(shown_text(app_->patch_and_run_button->text()), "Patch");
    click(switch_named("Run After Patch"));
    EXPECT_EQ(shown_text(app_->patch_and_run_button->text()), "Patch and Run");
}

TEST_F(MainWindowTest, toggle_with_an_empty_or_unreadable_size_stores_the_default_and_keeps_the_text) {
    // None of these three texts reads as an integer. The stored 7 is replaced by the default 100
    // when saved, while the field keeps showing what was typed.
    for (const QString& text : {QString(), QString("  "), QString("12a")}) {
        SettingsMap initial = defaults();
        initial["log_split_size"] = 7;
        open_window(initial);
        app_->archive_size_entry->setText(text);
        LogCapture log;
        click(switch_named("Repatch All"));
        EXPECT_TRUE(log.contains("WARNING - Invalid value for log_split_size, using default.")) << text_of(text);
        EXPECT_EQ(saved_settings()["log_split_size"], 100);
        EXPECT_EQ(app_->archive_size_entry->text(), text);
    }
}

TEST_F(MainWindowTest, toggle_with_a_readable_size_stores_it_first) {
    open_window();
    // Surrounding spaces and a plus sign are accepted, so " +25 " is stored as 25. This is the
    // same reading that read_integer is tested for at the end of this file.
    app_->archive_size_entry->setText(" +25 ");
    LogCapture log;
    click(switch_named("Enable Sound"));
    EXPECT_TRUE(log.contains("INFO - Log split size updated to 25 MB"));
    EXPECT_EQ(saved_settings()["log_split_size"], 25);
    // Enable Sound is on by default, so one click stores 0.
    EXPECT_EQ(saved_settings()["enable_sound"], 0);
}

TEST_F(MainWindowTest, split_size_field_refuses_non_digits_and_lets_every_editing_key_through) {
    open_window();
    QLineEdit* field = app_->archive_size_entry;
    field->setFocus();
    ASSERT_TRUE(field->hasFocus());
    field->clear();
    // Only the digits get through: "a1b2 -+3x." leaves "123".
    QTest::keyClicks(field, "a1b2 -+3x.");
    EXPECT_EQ(field->text(), "123");
    // Left puts the cursor between 2 and 3, and Backspace removes the 2, leaving "13".
    QTest::keyClick(field, Qt::Key_Left);
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_EQ(field->text(), "13");
    QTest::keyClick(field, Qt::Key_Home);
    // Home and then 9 gives "913". End and then 4, below, gives "9134".
    QTest::keyClicks(field, "9");
    EXPECT_EQ(field->text(), "913");
    QTest::keyClick(field, Qt::Key_End);
    QTest::keyClicks(field, "4");
    EXPECT_EQ(field->text(), "9134");
    QTest::keySequence(field, QKeySequence::SelectAll);
    // Typing over a full selection replaces it.
    QTest::keyClicks(field, "7");
    EXPECT_EQ(field->text(), "7");
    // A paste goes in when it is digits only, and not at all otherwise.
    QApplication::clipboard()->setText("12a");
    QTest::keySequence(field, QKeySequence::Paste);
    EXPECT_EQ(field->text(), "7");
    QApplication::clipboard()->setText("55");
    QTest::keySequence(field, QKeySequence::Paste);
    EXPECT_EQ(field->text(), "755");
    // Shift+Home selects from the end back to the start, and Delete then clears everything.
    QTest::keyClick(field, Qt::Key_Home, Qt::ShiftModifier);
    QTest::keyClick(field, Qt::Key_Delete);
    EXPECT_EQ(field->text(), "");
    QTest::keyClicks(field, "1234567");  // no limit on the number of digits
    EXPECT_EQ(field->text(), "1234567");
}

TEST_F(MainWindowTest, a_stored_split_size_the_run_cannot_use_shows_the_size_it_will_use) {
    const std::vector<std::pair<SettingsMap, QString>> cases = {
        {SettingsMap(-5), "100"}, {SettingsMap(0), "100"},   {SettingsMap("abc"), "100"},
        {SettingsMap(2.5), "100"}, {SettingsMap(true), "100"}, {SettingsMap(250), "250"}};
    for (const auto& [stored, shown] : cases) {
        SettingsMap initial = defaults();
        initial["log_split_size"] = stored;
        open_window(initial);
        EXPECT_EQ(app_->archive_size_entry->text(), shown) << stored.dump();
    }
}

TEST_F(MainWindowTest, tab_leaves_the_split_size_field_and_stores_a_positive_size) {
    open_window();
    QLineEdit* field = app_->archive_size_entry;
    field->setFocus();
    field->clear();
    QTest::keyClicks(field, "250");
    LogCapture log;
    QTest::keyClick(field, Qt::Key_Tab);
    // Tab moves the focus on, and leaving the field stores the value both in memory and in the
    // file.
    EXPECT_FALSE(field->hasFocus());
    EXPECT_TRUE(log.contains("INFO - Log split size updated to 250 MB"));
    EXPECT_EQ(saved_settings()["log_split_size"], 250);
    EXPECT_EQ(settings_->get("log_split_size"), 250);
}

// Zero and an empty field log different records. In neither case is anything saved, and the typed
// text stays visible.
TEST_F(MainWindowTest, leaving_the_field_with_zero_or_nothing_keeps_the_stored_size) {
    const std::vector<std::pair<QString, std::string>> cases = {
        {"0", "WARNING - Log split size must be a positive integer."},
        {"", "ERROR - Invalid log split size entered. Must be a number."}};
    for (const auto& [typed, record] : cases) {
        SettingsMap initial = defaults();
        initial["log_split_size"] = 40;
        open_window(initial);
        QLineEdit* field = app_->archive_size_entry;
        field->setFocus();
        field->clear();
        QTest::keyClicks(field, typed);
        LogCapture log;
        QTest::keyClick(field, Qt::Key_Tab);
        EXPECT_TRUE(log.contains(record)) << record;
        EXPECT_EQ(settings_->get("log_split_size"), 40);
        EXPECT_FALSE(settings_file_exists());
        EXPECT_EQ(field->text(), typed);  // a rejected value stays visible
    }
}

// The tenth primary click adds to the title. The twentieth reveals the fresh-start switch at the
// place the layout kept for it. Later clicks are still counted but change nothing.
TEST_F(MainWindowTest, logo_clicks_hail_at_ten_reveal_fresh_start_at_twenty_and_then_nothing) {
    open_window();
    const auto click_logo = [this](int times) {
        for (int i = 0; i < times; ++i) {
            QTest::mouseClick(app_->logo_label, Qt::LeftButton);
        }
    };
    QTest::mouseClick(app_->logo_label, Qt::RightButton);  // only the primary button counts
    click_logo(9);
    EXPECT_EQ(root_->windowTitle(), "Dorazo Patcher 1.0.7");
    click_logo(1);
    EXPECT_EQ(root_->windowTitle(), "Dorazo Patcher 1.0.7 - Reza, Vuzivaz");
    // The position is read while the switch is still hidden. The equality check below shows that
    // the layout already kept its place.
    const QPoint fresh_start_place = app_->fresh_start_toggle->mapTo(root_.get(), QPoint(0, 0));
    click_logo(9);
    EXPECT_FALSE(app_->fresh_start_toggle->isVisible());
    click_logo(1);
    EXPECT_TRUE(app_->fresh_start_toggle->isVisible());
    EXPECT_EQ(app_->fresh_start_toggle->mapTo(root_.get(), QPoint(0, 0)), fresh_start_place);
    EXPECT_TRUE(app_->fresh_start_toggle->isChecked());  // first_use absent counts as on
    click_logo(10);
    // 9 + 1 + 9 + 1 + 10 = 30. The right click at the start was not counted.
    EXPECT_EQ(app_->click_count(), 30);
    EXPECT_EQ(root_->windowTitle(), "Dorazo Patcher 1.0.7 - Reza, Vuzivaz");
    EXPECT_TRUE(app_->fresh_start_toggle->isVisible());
}

TEST_F(MainWindowTest, fresh_start_switch_stores_first_use_as_a_boolean) {
    open_window();
    // Calling the handler twenty times reveals the switch without clicking the logo with the
    // mouse.
    for (int i = 0; i < 20; ++i) {
        app_->on_logo_click();
    }
    LogCapture log;
    click(app_->fresh_start_toggle);
    EXPECT_EQ(saved_settings()["first_use"], false);
    // The log writes the boolean as True or False.
    EXPECT_TRUE(log.contains("INFO - 'first_use' set to: False"));
    click(app_->fresh_start_toggle);
    EXPECT_EQ(saved_settings()["first_use"], true);
    EXPECT_TRUE(log.contains("INFO - 'first_use' set to: True"));
}

TEST_F(MainWindowTest, patch_refuses_a_missing_directory_or_one_without_eqgame) {
    const fs::path no_game = sandbox() / "empty";
    fs::create_directories(no_game);
    write_file(sandbox() / "a_file", "x");
    // An empty path, a path that does not exist and a path to a regular file all give the same
    // message. A directory that exists but lacks eqgame.exe gives the other.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "The specified directory does not exist."},
        {(sandbox() / "nowhere").string(), "The specified directory does not exist."},
        {(sandbox() / "a_file").string(), "The specified directory does not exist."},
        {no_game.string(), "The selected directory does not contain 'eqgame.exe'."}};
    open_window();
    for (const auto& [typed, message] : cases) {
        app_->dir_entry->setText(QString::fromStdString(typed));
        // A new closer for each case, so boxes() holds only the box from this click. It answers
        // the box while the click waits inside it.
        ModalCloser closer;
        click(app_->patch_and_run_button);
        ASSERT_EQ(closer.boxes().size(), 1u) << typed;
        EXPECT_EQ(closer.boxes()[0].title, "Invalid Directory");
        EXPECT_EQ(closer.boxes()[0].text, message);
        EXPECT_EQ(closer.boxes()[0].icon, QMessageBox::Critical);
        EXPECT_TRUE(closer.boxes()[0].only_ok);
        // A refusal saves nothing, starts no thread, leaves the button usable and keeps the
        // engine's directory.
        EXPECT_FALSE(settings_file_exists());
        EXPECT_FALSE(app_->patching_thread_alive());
        EXPECT_TRUE(app_->patch_and_run_button->isEnabled());
        EXPECT_EQ(patcher_->everquest_dir(), game_dir_);
    }
}

TEST_F(MainWindowTest, patch_stores_the_typed_directory_and_hands_the_engine_its_normal_form) {
    const fs::path client = sandbox() / "client";
    write_file(client / "eqgame.exe", "game");
    SettingsMap initial = defaults();
    initial["first_use"] = false;
    open_window(initial);
    // "client/./" is stored in the settings exactly as typed, while the engine is given the
    // normalised path, equal to `client`.
    const std::string typed = client.string() + "/./";
    app_->dir_entry->setText(QString::fromStdString(typed));
    ModalCloser closer;  // the run fails at the file list (refused) and says so
    LogCapture log;
    click(app_->patch_and_run_button);
    EXPECT_TRUE(log.contains("INFO - Starting patching process with log split size: 100 MB"));
    EXPECT_EQ(saved_settings()["last_directory"], typed);
    EXPECT_EQ(patcher_->everquest_dir(), client);
    ASSERT_TRUE(eventually([this] { return !app_->patching_thread_alive(); }, 30s));
    EXPECT_TRUE(eventually([this] { return app_->progress_message_label->text() == "Error"; }))
        << text_of(app_->progress_message_label->text());
    // Exactly one box comes from the failed run: the refused file list.
    ASSERT_EQ(closer.boxes().size(), 1u);
    EXPECT_EQ(closer.boxes()[0].title, "Error");
    EXPECT_EQ(closer.boxes()[0].text, "Failed to download the file list.");
    EXPECT_TRUE(app_->patch_and_run_button->isEnabled());
    EXPECT_FALSE(app_->cancel_button->isEnabled());
}

// A chooser answer: the directory chooser accepts `folder`.
std::function<void(QWidget*)> choose(const fs::path& folder) {
    // Ignores any modal widget that is not a file dialog. The chooser can be driven like this
    // because the test binary turns native dialogs off.
    return [folder](QWidget* dialog) {
        if (auto* chooser = qobject_cast<QFileDialog*>(dialog)) {
            chooser->setDirectory(QString::fromStdString(folder.string()));
            static_cast<QDialog*>(chooser)->accept();
        }
    };
}

TEST_F(MainWindowTest, browse_refuses_a_directory_without_eqgame_and_empties_the_field) {
    const fs::path no_game = sandbox() / "empty";
    fs::create_directories(no_game);
    open_window();
    ModalCloser closer(choose(no_game));
    click(app_->browse_button);
    ASSERT_EQ(closer.boxes().size(), 1u);
    EXPECT_EQ(closer.boxes()[0].title, "Missing File");
    EXPECT_EQ(closer.boxes()[0].text,
              "The selected directory does not contain 'eqgame.exe'. Please choose a valid EverQuest directory.");
    EXPECT_EQ(closer.boxes()[0].icon, QMessageBox::Warning);
    // After a refusal the field is emptied, while the engine keeps its directory and nothing is
    // saved.
    EXPECT_TRUE(app_->dir_entry->text().isEmpty());
    EXPECT_EQ(patcher_->everquest_dir(), game_dir_);
    EXPECT_FALSE(settings_file_exists());
}

TEST_F(MainWindowTest, browse_takes_a_game_directory_into_the_field_the_engine_and_the_settings) {
    const fs::path client = sandbox() / "client";
    write_file(client / "eqgame.exe", "game");
    open_window();
    ModalCloser closer(choose(client));
    click(app_->browse_button);
    EXPECT_TRUE(closer.boxes().empty());
    // An accepted folder that holds eqgame.exe goes into the field, into the engine and into the
    // settings file, with no box shown.
    EXPECT_EQ(app_->dir_entry->text(), QString::fromStdString(client.string()));
    EXPECT_EQ(patcher_->everquest_dir(), client);
    EXPECT_EQ(saved_settings()["last_directory"], client.string());
}

TEST_F(MainWindowTest, a_cancelled_browse_keeps_the_field) {
    open_window();
    const QString before = app_->dir_entry->text();
    ModalCloser closer([](QWidget* dialog) {
        if (auto* chooser = qobject_cast<QFileDialog*>(dialog)) {
            chooser->reject();
        }
    });
    click(app_->browse_button);
    // Rejecting the chooser leaves the field unchanged and saves nothing.
    EXPECT_EQ(app_->dir_entry->text(), before);
    EXPECT_FALSE(settings_file_exists());
}

TEST_F(MainWindowTest, progress_shows_the_integer_part_of_what_a_worker_reports) {
    open_window();
    // The integer part is shown, not a rounded value: 42.9 shows 42%, 99.99 shows 99%, and 0.011
    // shows 0%.
    const std::vector<std::pair<double, QString>> cases = {{42.9, "42%"}, {99.99, "99%"}, {100.0, "100%"}, {0.011, "0%"}};
    for (const auto& [progress, shown] : cases) {
        // The calls come from another thread, as they do during a run.
        ASSERT_TRUE(finishes_on_worker([this, progress = progress] {
            app_->update_progress_message("Validating initial game files...");
            app_->update_progress_bar(progress);
        }));
        EXPECT_TRUE(eventually([&] { return app_->progress_label->text() == shown; })) << text_of(shown);
        EXPECT_EQ(app_->progress_message_label->text(), "Validating initial game files...");
    }
    // The same update made directly from the UI thread.
    app_->update_progress_bar(99.99);
    EXPECT_TRUE(eventually([this] { return app_->progress_label->text() == "99%"; }));
    // The bar is finer than whole percents. At 99.99 its value lies above 99% of its maximum but
    // below the maximum, so the bar does not look full. This also means the bar's maximum is
    // greater than 100.
    EXPECT_GT(app_->progress_bar->value(), app_->progress_bar->maximum() * 99 / 100);
    EXPECT_LT(app_->progress_bar->value(), app_->progress_bar->maximum());
}

TEST_F(MainWindowTest, waited_for_sink_calls_take_effect_in_the_order_of_the_calls) {
    open_window();
    // Answers the show_error box, which keeps the worker waiting until the box is closed.
    ModalCloser closer;
    ASSERT_TRUE(finishes_on_worker([this] {
        app_->disable_patch_button();
        app_->update_progress_message("first");
        app_->show_error("Error", "Failed to download some files: ['a']");
        app_->update_progress_message("second");
        app_->disable_cancel_button();
    }));
    // The box held the worker: "second" was posted after it closed.
    ASSERT_EQ(closer.boxes().size(), 1u);
    EXPECT_EQ(closer.boxes()[0].text, "Failed to download some files: ['a']");
    EXPECT_EQ(closer.boxes()[0].icon, QMessageBox::Critical);
    // "second" is posted to the window, so it may take effect a moment after the worker returns.
    EXPECT_TRUE(eventually([this] { return app_->progress_message_label->text() == "second"; }));
    EXPECT_FALSE(app_->patch_and_run_button->isEnabled());
    EXPECT_FALSE(app_->cancel_button->isEnabled());
    ASSERT_TRUE(finishes_on_worker([this] {
        app_->enable_patch_button();
        app_->enable_cancel_button();
    }));
    EXPECT_TRUE(app_->patch_and_run_button->isEnabled());
    EXPECT_TRUE(app_->cancel_button->isEnabled());
}

// Cancel returns at once. The buttons and the message then change while the clean-up finishes in
// the background.
TEST_F(MainWindowTest, cancel_updates_the_buttons_without_holding_the_ui_thread) {
    open_window();
    click(app_->cancel_button);
    // The clean-up's pause is still running: the click came back at once.
    EXPECT_TRUE(app_->cancel_running());
    EXPECT_TRUE(eventually([this] { return !app_->cancel_button->isEnabled(); }, 30s));
    EXPECT_TRUE(app_->patch_and_run_button->isEnabled());
    EXPECT_TRUE(eventually([this] { return app_->progress_message_label->text() == "Patch process canceled."; }, 30s))
        << text_of(app_->progress_message_label->text());
    EXPECT_TRUE(app_->patch_and_run_button->isEnabled());
}

TEST_F(MainWindowTest, sink_calls_after_the_window_closed_return_at_once_and_change_nothing) {
    open_window();
    root_->close();
    // No event loop runs below: a call that queued and waited would never return.
    std::future<void> calls = std::async(std::launch::async, [this] {
        app_->show_error("Error", "late");
        app_->disable_patch_button();
        app_->disable_cancel_button();
        app_->enable_cancel_button();
        app_->enable_patch_button();
        app_->update_progress_message("late");
        app_->update_progress_bar(50);
    });
    // Two seconds are allowed. A call that queued work and waited for the UI thread would never
    // return, because no event loop runs here.
    ASSERT_EQ(calls.wait_for(2s), std::future_status::ready);
    // Lets any event that was posted run, then checks that none of the late calls changed the
    // window.
    QTest::qWait(20);
    EXPECT_EQ(app_->progress_message_label->text(), " ");
    EXPECT_EQ(app_->progress_label->text(), "0%");
    EXPECT_TRUE(app_->patch_and_run_button->isEnabled());
}

TEST_F(MainWindowTest, worker_waiting_on_the_window_is_let_go_when_the_window_is_destroyed) {
    open_window();
    std::atomic<bool> queued{false};
    std::future<void> call = std::async(std::launch::async, [this, &queued] {
        queued = true;
        app_->disable_patch_button();
    });
    // Spins without running an event loop, so the UI thread cannot serve the worker's call.
    while (!queued) {
        std::this_thread::sleep_for(1ms);
    }
    std::this_thread::sleep_for(20ms);  // the call is waiting for the UI thread, which is busy here
    // Destroying the app must release the call waiting on it. The check below gives that two
    // seconds.
    app_.reset();
    EXPECT_EQ(call.wait_for(2s), std::future_status::ready);
}

TEST_F(MainWindowTest, loopback_server_fills_the_notes_and_enables_wiki_and_update) {
    TestServer server;
    server.server().Get("/feed.rss", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(
            "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Notes</title>"
            "<item><title>Patch 12</title><link>https://forum.example/t/12</link></item>"
            "<item><title>Patch 11</title><link>https://forum.example/t/11</link></item>"
            "</channel></rss>",
            "application/rss+xml");
    });
    server.server().Get("/version.txt", [](const httplib::Request&, httplib::Response& response) {
        // 1.0.10 must count as newer than 1.0.7. Compared as plain text it would sort lower, so
        // the versions are compared part by part.
        response.set_content("1.0.10\n", "text/plain");
    });
    // The root route answers the wiki's status check.
    server.server().Get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("wiki", "text/plain");
    });
    server.start();
    endpoints_.patch_download_url = server.url("/");
    endpoints_.patch_notes_rss_url = server.url("/feed.rss");
    endpoints_.wiki_status_url = server.url("/");
    open_window();
    EXPECT_TRUE(eventually([this] { return !app_->notes_loading(); }, 30s));
    // A heading line, then each title in feed order.
    EXPECT_EQ(app_->patch_notes_view->toPlainText(), "Latest Patch Notes\nPatch 12\nPatch 11");
    EXPECT_TRUE(app_->patch_notes_view->toHtml().contains("https://forum.example/t/12"));
    EXPECT_TRUE(eventually([this] { return app_->wiki_button->isEnabled(); }));
    EXPECT_TRUE(eventually([this] { return app_->update_button->isEnabled(); }));
    EXPECT_TRUE(app_->update_available());
}

// A whole run driven through the window: one file missing, one changed.
TEST_F(MainWindowTest, patch_button_runs_a_whole_patch_to_completed_and_full_progress) {
    const fs::path served = sandbox() / "server";
    const std::string fresh_a = "new content of a";
    const std::string fresh_b = "new content of b, which is longer";
    write_file(served / "data" / "a.txt", fresh_a);
    write_file(served / "data" / "b b.txt", fresh_b);
    // Each file-list line holds a path and an MD5 hash. One hash is upper case and one lower case,
    // so the case of a hash does not matter. "b b.txt" has a space in its name.
    write_file(served / "viruro_rorovovu.csv",
               "data/a.txt," + md5_upper(fresh_a) + "\ndata/b b.txt," + md5_lower(fresh_b) + "\n");
    write_file(served / "davoze_zozodur.csv", "");
    TestServer server;
    server.serve_folder(served);
    server.start();
    endpoints_.patch_download_url = server.url("/");

    // eqgame.exe makes the directory valid. a.txt is missing and b b.txt holds old content, so
    // both must be downloaded.
    write_file(game_dir_ / "eqgame.exe", "game");
    write_file(game_dir_ / "data" / "b b.txt", "old");
    SettingsMap initial = defaults();
    initial["first_use"] = false;
    // With run_after_patch off, the game is not launched. Repatch all and log splitting are also
    // off.
    initial["run_after_patch"] = 0;
    initial["repatch_all"] = 0;
    initial["auto_split"] = 0;
    open_window(initial);

    ModalCloser closer;
    click(app_->patch_and_run_button);
    // The button is disabled while the run is going on.
    EXPECT_FALSE(app_->patch_and_run_button->isEnabled());
    ASSERT_TRUE(eventually([this] { return !app_->patching_thread_alive(); }, 20s));
    EXPECT_TRUE(eventually([this] { return app_->progress_message_label->text() == "Completed"; }))
        << text_of(app_->progress_message_label->text());
    EXPECT_EQ(app_->progress_label->text(), "100%");
    EXPECT_EQ(app_->progress_bar->value(), app_->progress_bar->maximum());
    EXPECT_TRUE(app_->patch_and_run_button->isEnabled());
    EXPECT_FALSE(app_->cancel_button->isEnabled());
    // Any box that opened during the run counts as a failure.
    for (const auto& box : closer.boxes()) {
        ADD_FAILURE() << "unexpected dialog " << box.title << ": " << box.text;
    }
    EXPECT_EQ(read_file(game_dir_ / "data" / "a.txt"), fresh_a);
    EXPECT_EQ(read_file(game_dir_ / "data" / "b b.txt"), fresh_b);
    // The line under the bar tells what the downloads came to (at most four
    // lines a second: the last may follow the run's end by a moment); the
    // message texts stay as they are.
    EXPECT_TRUE(eventually(
        [this] { return app_->download_detail_label->text().startsWith("2 of 2 files, 49 bytes, "); }))
        << text_of(app_->download_detail_label->text());
    // The bar's accessible description repeats the detail line, so screen readers hear it.
    EXPECT_EQ(app_->progress_bar->accessibleDescription(), app_->download_detail_label->text());
}

TEST_F(MainWindowTest, copy_character_opens_a_modal_dialog_on_the_engines_directory) {
    write_file(game_dir_ / "Alice_dorazo.ini", "a");
    open_window();
    app_->dir_entry->setText("/typed/but/not/used");
    click(app_->copy_char_button);  // returns at once: the dialog is not run in a loop of its own
    auto* dialog = qobject_cast<CopyCharWindow*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->everquest_dir(), game_dir_);
    // The dialog's parent is the main window.
    EXPECT_EQ(dialog->parentWidget(), root_.get());
    EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(dialog->source_listbox()->count(), 1);
    QPointer<CopyCharWindow> watched(dialog);
    dialog->close();
    EXPECT_TRUE(eventually([&watched] { return watched.isNull(); }));  // closing discards it
}

TEST_F(MainWindowTest, update_press_without_a_newer_version_only_logs) {
    TestServer server;
    server.server().Get("/version.txt", [](const httplib::Request&, httplib::Response& response) {
        // The served version equals the window's own, 1.0.7, so there is nothing to update.
        response.set_content("1.0.7", "text/plain");
    });
    server.start();
    endpoints_.patch_download_url = server.url("/");
    open_window();
    ModalCloser closer;
    LogCapture log;
    app_->start_update_process();
    EXPECT_TRUE(eventually([this] { return !app_->update_check_running(); }, 30s));
    EXPECT_TRUE(log.contains("INFO - Patcher is up to date."));
    EXPECT_TRUE(log.contains("INFO - No update available."));
    // An up-to-date patcher only logs; no box opens.
    EXPECT_TRUE(closer.boxes().empty());
}

TEST_F(MainWindowTest, embedded_images_are_the_drawn_pngs_in_their_formats) {
    const fs::path assets = fs::path(DORAZO_SOURCE_DIR) / "assets";
    const std::vector<std::tuple<std::string_view, fs::path, QSize, bool>> images = {
        {Images::IMG1_BASE64, assets / "logo.png", QSize(560, 200), false},
        {Images::IMG1_2X_BASE64, assets / "logo@2x.png", QSize(1120, 400), false},
        {Images::IMG2_BASE64, assets / "icon.png", QSize(32, 32), true}};
    for (const auto& [base64, file, size, alpha] : images) {
        // Decodes the embedded text and compares it byte for byte with the PNG file in the assets.
        const QByteArray png = QByteArray::fromBase64(QByteArray(base64.data(), static_cast<qsizetype>(base64.size())));
        EXPECT_EQ(png.toStdString(), read_file(file)) << file << " differs: run assets/art/draw.sh";
        QImage image;
        ASSERT_TRUE(image.loadFromData(png, "PNG"));
        EXPECT_EQ(image.size(), size);
        EXPECT_EQ(image.hasAlphaChannel(), alpha);
        // In a PNG file, the 8-byte signature, the IHDR length and type fields, and the 4-byte
        // width and height come first. The bit depth therefore sits at byte 24 and the colour type
        // at byte 25.
        EXPECT_EQ(static_cast<unsigned char>(png[25]), alpha ? 6 : 2);  // PNG colour type: RGBA / RGB
        EXPECT_EQ(static_cast<unsigned char>(png[24]), 8);               // bit depth
    }
}

TEST_F(MainWindowTest, icon_becomes_the_default_icon_of_every_window) {
    open_window();
    EXPECT_FALSE(QApplication::windowIcon().isNull());
    // The application icon, drawn at 32×32, must match the app's icon image pixel for pixel.
    EXPECT_EQ(QApplication::windowIcon().pixmap(32, 32).toImage(), app_->icon_image().toImage());
}

// A request that the server holds until the test lets it go.
class Stall {
public:
    // Runs on the server's handler thread. `held_` is set under the mutex before the wait, so
    // held() returning true means the request has reached the handler. The wait uses a predicate,
    // so a release() that comes before hold() is not missed.
    void hold() {
        std::unique_lock lock(mutex_);
        held_ = true;
        released_.wait(lock, [this] { return released_flag_; });
    }
    // The flag is set under the lock and the waiters are woken afterwards. Calling release again
    // does no harm.
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_flag_ = true;
        }
        released_.notify_all();
    }
    [[nodiscard]] bool held() {
        std::lock_guard lock(mutex_);
        return held_;
    }
    // Releasing on destruction lets a handler that is still held finish. This is why each Stall is
    // declared after its TestServer: it is destroyed first.
    ~Stall() { release(); }

private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false;
    bool released_flag_ = false;
};

TEST_F(MainWindowTest, hostile_patch_notes_load_nothing_and_only_web_links_reach_the_browser) {
    struct Entry {
        std::string title;  // XML-escaped markup, as a forum would send it
        std::string link;
        bool reaches_browser;
    };
    // Two titles carry escaped image tags pointing at local or shared files: they must show as
    // text and load nothing. Only the https links may reach the browser.
    const std::vector<Entry> entries = {
        {"&lt;img src=\"file:///dev/zero\"&gt;Zero image", "https://forum.example/t/1", true},
        {"&lt;img src=\"file://host/share/x.png\"&gt;Share image", "https://forum.example/t/2", true},
        {"File link", "file:///etc/passwd", false},
        {"Share link", "smb://host/x.exe", false},
        {"Relative link", "t/5/relative", false},
        {"Script link", "javascript:alert(1)", false},
        {"Web link", "https://forum.example/t/7", true},
    };
    std::string items;
    for (const Entry& entry : entries) {
        items += "<item><title>" + entry.title + "</title><link>" + entry.link + "</link></item>";
    }
    TestServer server;
    serve_feed(server, items);
    OpenedUrls browser;
    // Registering a handler for each scheme sends any opened address to `browser` instead of the
    // real desktop. The handlers are unset at the end of the test.
    const QStringList schemes = {"http", "https", "file", "smb", "javascript"};
    for (const QString& scheme : schemes) {
        QDesktopServices::setUrlHandler(scheme, &browser, "open");
    }
    open_window();  // the window is built: no image was read from the disk
    ASSERT_TRUE(eventually([this] { return !app_->notes_loading(); }, 30s));
    QTextBrowser* notes = app_->patch_notes_view;
    const QString before = notes->toHtml();
    ASSERT_TRUE(before.contains("Web link"));
    for (const Entry& entry : entries) {
        // The label is the text after the last "&gt;", such as "Zero image". A title without one
        // is used whole.
        const QString label = QString::fromStdString(entry.title).section("&gt;", -1);
        QTextCursor at = notes->document()->find(label);
        ASSERT_FALSE(at.isNull()) << entry.link;
        // The cursor goes one character into the label, so the click falls on the link itself and
        // not on its edge.
        at.setPosition(at.selectionStart() + 1);
        notes->setTextCursor(at);
        notes->ensureCursorVisible();
        const QPoint point = notes->cursorRect(at).center();
        const std::size_t opened_before = browser.opened.size();
        // The centre of the cursor's rectangle is already in viewport coordinates, as the click
        // needs.
        QTest::mouseClick(notes->viewport(), Qt::LeftButton, {}, point);
        if (entry.reaches_browser) {
            // Waits for the opener itself, however busy the machine is.
            (void)QTest::qWaitFor([&] { return browser.opened.size() > opened_before; }, 20000);
        } else {
            // Nothing to wait for: let any event the click posted run, then check nothing happened.
            QTest::qWait(20);
        }
        // Unchanged HTML shows that the click did not navigate the notes view itself.
        EXPECT_EQ(notes->toHtml(), before) << "the notes changed after a click on " << entry.link;
        EXPECT_EQ(browser.opened.size(), opened_before + (entry.reaches_browser ? 1 : 0)) << entry.link;
        // Guards back(), which needs at least one opened address. A missing one was already
        // reported on the line above.
        if (entry.reaches_browser && browser.opened.size() > opened_before) {
            EXPECT_EQ(browser.opened.back().toString().toStdString(), entry.link);
        }
    }
    for (const QString& scheme : schemes) {
        QDesktopServices::unsetUrlHandler(scheme);
    }
}

TEST_F(MainWindowTest, window_shows_at_once_while_the_forum_stalls_and_fills_the_notes_later) {
    TestServer server;
    Stall stall;  // destroyed first: lets a held request go before the server stops
    server.server().Get("/feed.rss", [&stall](const httplib::Request&, httplib::Response& response) {
        stall.hold();
        response.set_content("<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>N</title>"
                             "<item><title>Patch 3</title><link>https://forum.example/t/3</link></item>"
                             "</channel></rss>",
                             "application/rss+xml");
    });
    server.start();
    endpoints_.patch_notes_rss_url = server.url("/feed.rss");
    open_window();
    // The window is already up, showing its loading text, while the feed request is still held.
    EXPECT_EQ(app_->patch_notes_view->toPlainText(), "Loading patch notes...");
    ASSERT_TRUE(eventually([&stall] { return stall.held(); }, 30s));
    stall.release();
    EXPECT_TRUE(eventually([this] { return app_->patch_notes_view->toPlainText() == "Latest Patch Notes\nPatch 3"; }, 30s))
        << text_of(app_->patch_notes_view->toPlainText());
}

TEST_F(MainWindowTest, update_press_against_a_stalled_server_leaves_the_window_answering) {
    TestServer server;
    Stall stall;  // destroyed first: lets a held request go before the server stops
    server.server().Get("/version.txt", [&stall](const httplib::Request&, httplib::Response& response) {
        stall.hold();
        response.set_content("1.0.7", "text/plain");
    });
    server.start();
    endpoints_.patch_download_url = server.url("/");
    open_window();
    ASSERT_TRUE(eventually([&stall] { return stall.held(); }, 30s));  // the background check waits
    LogCapture log;
    app_->start_update_process();  // returns while the server still holds both requests
    EXPECT_TRUE(app_->update_check_running());
    // The event loop keeps turning: a repaint asked for now is made.
    bool painted = false;
    // Sets the flag when a paint event reaches the label.
    EventFilterProbe probe(app_->progress_label, QEvent::Paint, [&painted] { painted = true; });
    app_->progress_label->update();
    EXPECT_TRUE(eventually([&painted] { return painted; }, 30s));
    EXPECT_TRUE(app_->update_check_running());
    stall.release();
    EXPECT_TRUE(eventually([this] { return !app_->update_check_running(); }, 30s));
    EXPECT_TRUE(log.contains("INFO - No update available."));
}

TEST_F(MainWindowTest, closing_the_window_during_a_stalled_download_cancels_the_run_and_ends_its_threads) {
    const fs::path served = sandbox() / "server";
    // The file list names one file. Its download is held by the stall.
    write_file(served / "viruro_rorovovu.csv", "data/a.txt," + md5_upper("content") + "\n");
    TestServer server;
    Stall stall;  // destroyed first: lets a held request go before the server stops
    server.server().Get("/viruro_rorovovu.csv", [&served](const httplib::Request&, httplib::Response& response) {
        response.set_content(read_file(served / "viruro_rorovovu.csv"), "text/csv");
    });
    server.server().Get("/data/a.txt", [&stall](const httplib::Request&, httplib::Response& response) {
        stall.hold();
        response.set_content("content", "application/octet-stream");
    });
    server.start();
    endpoints_.patch_download_url = server.url("/");
    write_file(game_dir_ / "eqgame.exe", "game");
    SettingsMap initial = defaults();
    initial["first_use"] = false;
    // Running after the patch is on, so the test can show that launching the game is skipped after
    // a cancel.
    initial["run_after_patch"] = 1;
    initial["repatch_all"] = 0;
    open_window(initial);
    LogCapture log;
    click(app_->patch_and_run_button);
    ASSERT_TRUE(eventually([&stall] { return stall.held(); }, 30s));
    root_->close();
    const auto closed = std::chrono::steady_clock::now();
    app_.reset();  // waits for the run and the clean-up
    const auto took = std::chrono::steady_clock::now() - closed;
    stall.release();
    // Destroying the app took under five seconds, even though the download was still held.
    EXPECT_LT(took, 5s);
    EXPECT_TRUE(log.contains("INFO - Canceling the patch process."));
    EXPECT_TRUE(log.contains("INFO - Patch process was cancelled during download. Skipping post-patch actions."));
    EXPECT_FALSE(log.contains("INFO - Launching Game"));
    // The cancelled download left nothing, either in the staging area or in the game directory.
    EXPECT_FALSE(fs::exists(config_dir() / "staging" / "data" / "a.txt"));
    EXPECT_FALSE(fs::exists(game_dir_ / "data" / "a.txt"));
}

TEST_F(MainWindowTest, run_is_given_the_default_for_an_empty_or_zero_field_and_large_sizes_unchanged) {
    write_file(game_dir_ / "eqgame.exe", "game");
    // An empty field, "0" and "000" give the run the default 100 and log a warning. Larger sizes
    // are passed on unchanged. The stored 40 is never touched, because the run takes the field's
    // value without saving it.
    const std::vector<std::tuple<QString, std::string, bool>> cases = {
        {"", "100", true},
        {"0", "100", true},
        {"000", "100", true},
        {"25", "25", false},
        {"17592186044415", "17592186044415", false},  // 2^44 - 1
        {"17592186044416", "17592186044416", false},  // 2^44: the engine saturates, never wraps
        {"17592186044417", "17592186044417", false},
    };
    for (const auto& [typed, given, warned] : cases) {
        SettingsMap initial = defaults();
        initial["first_use"] = false;
        initial["log_split_size"] = 40;
        open_window(initial);
        app_->archive_size_entry->setText(typed);
        ModalCloser closer;  // the run fails at the refused file list
        LogCapture log;
        click(app_->patch_and_run_button);
        EXPECT_TRUE(log.contains("INFO - Starting patching process with log split size: " + given + " MB"))
            << text_of(typed);
        EXPECT_EQ(log.contains("WARNING - Invalid value for log_split_size, using default."), warned) << text_of(typed);
        ASSERT_TRUE(eventually([this] { return !app_->patching_thread_alive(); }, 30s));
        EXPECT_EQ(settings_->get("log_split_size"), 40);
    }
}

TEST_F(MainWindowTest, a_null_or_non_text_last_directory_shows_an_empty_field) {
    for (const SettingsMap& stored : {SettingsMap(), SettingsMap(5), SettingsMap(true)}) {
        SettingsMap initial = defaults();
        // A null, a number or a boolean in last_directory shows an empty field.
        initial["last_directory"] = stored;
        open_window(initial);
        EXPECT_EQ(app_->dir_entry->text(), "") << stored.dump();
    }
}

TEST_F(MainWindowTest, split_size_field_takes_digits_only_however_the_text_arrives) {
    open_window();
    QLineEdit* field = app_->archive_size_entry;
    field->setFocus();
    field->clear();
    QTest::keyClicks(field, "12");
    // Text from a paste of the X11 selection or an input method goes through insert().
    field->insert("ab3");
    // An insert that holds any non-digit is refused whole, not filtered: "ab3" adds nothing.
    EXPECT_EQ(field->text(), "12");
    field->insert("3");
    EXPECT_EQ(field->text(), "123");
    // A committed input-method string follows the same rule: "x4" is refused whole.
    QInputMethodEvent composed;
    composed.setCommitString("x4");
    QApplication::sendEvent(field, &composed);
    EXPECT_EQ(field->text(), "123");
}

TEST_F(MainWindowTest, every_progress_message_of_a_run_shows_whole) {
    open_window();
    for (const char* message : {"Validating initial game files...", "Preparing Files", "Downloading files to staging area...",
                                "Replacing game files...", "Cleaning Up", "Archiving Files", "Splitting Logs",
                                "Launching Game", "Patch process canceled.", "Cancelled", "Completed", "Error"}) {
        app_->update_progress_message(message);
        ASSERT_TRUE(eventually([&] { return app_->progress_message_label->text() == message; }));
        QLabel* label = app_->progress_message_label;
        // The pixel width the text needs must fit in the label's contents rectangle, and the label
        // must lie inside the window.
        const int needed = label->fontMetrics().horizontalAdvance(label->text());
        EXPECT_LE(needed, label->contentsRect().width()) << message;
        const QRect in_window(label->mapTo(root_.get(), QPoint(0, 0)), label->size());
        EXPECT_TRUE(QRect(QPoint(0, 0), root_->size()).contains(in_window)) << message;
    }
}

TEST_F(MainWindowTest, keyboard_tab_goes_down_the_left_column_then_the_right) {
    open_window();
    // Tab goes through the directory field and Browse, then the five switches, the split-size
    // field, and then the right-hand column of buttons.
    std::vector<QWidget*> expected = {app_->dir_entry, app_->browse_button};
    for (const char* name : {"Run After Patch", "Repatch All", "Enable Sound", "Use EQEmu for Login Server",
                             "Split Log Files When They Reach:"}) {
        expected.push_back(switch_named(name));
    }
    expected.push_back(app_->archive_size_entry);
    for (QWidget* widget : std::initializer_list<QWidget*>{app_->patch_and_run_button, app_->cancel_button,
                                                           app_->exit_button, app_->view_log_button,
                                                           app_->copy_char_button, app_->website_button,
                                                           app_->forums_button}) {
        expected.push_back(widget);
    }
    app_->dir_entry->setFocus();
    ASSERT_TRUE(eventually([this] { return app_->dir_entry->hasFocus(); }));
    for (std::size_t i = 1; i < expected.size(); ++i) {
        // Each Tab is sent to whichever widget holds the focus at that step.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        EXPECT_EQ(QApplication::focusWidget(), expected[i])
            << "step " << i << ": " << QApplication::focusWidget()->metaObject()->className() << " "
            << text_of(QApplication::focusWidget()->property("text").toString());
    }
    // Shift+Tab leaves the split-size field as Tab does.
    app_->archive_size_entry->setFocus();
    QTest::keyClick(app_->archive_size_entry, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_FALSE(app_->archive_size_entry->hasFocus());
}

TEST_F(MainWindowTest, every_mnemonic_letter_is_used_once) {
    open_window();
    std::map<QChar, std::string> letters;
    for (QWidget* widget : root_->findChildren<QWidget*>()) {
        // Reads each widget's "text" property. The letter after the first '&' is the mnemonic.
        QString text = widget->property("text").toString();
        const auto at = text.indexOf(u'&');
        // Skips text without a '&' and text that ends in one.
        if (at < 0 || at + 1 >= text.size()) {
            continue;
        }
        // Lower case, so Alt+A and Alt+a count as the same letter.
        const QChar letter = text.at(at + 1).toLower();
        EXPECT_TRUE(letters.emplace(letter, text.toStdString()).second)
            << text.toStdString() << " and " << letters[letter] << " share Alt+" << QString(letter).toStdString();
    }
    // At least fifteen controls have a mnemonic letter.
    EXPECT_GE(letters.size(), 15u);
}

TEST_F(MainWindowTest, enter_in_the_directory_field_does_what_the_patch_button_does) {
    open_window();
    app_->dir_entry->setText("");
    ModalCloser closer;
    app_->dir_entry->setFocus();
    // Return in the directory field triggers the same check that the Patch button runs.
    QTest::keyClick(app_->dir_entry, Qt::Key_Return);
    ASSERT_EQ(closer.boxes().size(), 1u);
    EXPECT_EQ(closer.boxes()[0].text, "The specified directory does not exist.");
}

TEST_F(MainWindowTest, screen_readers_find_a_name_for_every_control) {
    open_window();
    for (QWidget* widget : root_->findChildren<QWidget*>()) {
        // Only visible buttons, line edits, the progress bar and the notes view are checked.
        if (!widget->isVisible() || !(widget->inherits("QAbstractButton") || widget->inherits("QLineEdit") ||
                                      widget->inherits("QProgressBar") || widget->inherits("QTextBrowser"))) {
            continue;
        }
        QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(widget);
        ASSERT_NE(accessible, nullptr);
        EXPECT_FALSE(accessible->text(QAccessible::Name).isEmpty()) << widget->metaObject()->className();
    }
    const auto name_of = [](QWidget* widget) {
        return QAccessible::queryAccessibleInterface(widget)->text(QAccessible::Name).toStdString();
    };
    EXPECT_EQ(name_of(app_->progress_bar), "Patcher progress");
    EXPECT_EQ(name_of(app_->patch_notes_view), "Patch notes");
    for (QLabel* label : root_->findChildren<QLabel*>()) {
        // A label's buddy gives the line edit its accessible name.
        if (shown_text(label->text()) == "Everquest Directory:") {
            EXPECT_EQ(label->buddy(), app_->dir_entry);
        }
        if (shown_text(label->text()) == "MB") {
            EXPECT_EQ(label->buddy(), app_->archive_size_entry);
        }
    }
}

TEST_F(MainWindowTest, screen_readers_hear_the_percentage_on_the_bar) {
    open_window();
    app_->update_progress_bar(42.9);
    ASSERT_TRUE(eventually([this] { return app_->progress_label->text() == "42%"; }));
    QAccessibleInterface* bar = QAccessible::queryAccessibleInterface(app_->progress_bar);
    ASSERT_NE(bar->valueInterface(), nullptr);
    EXPECT_EQ(bar->valueInterface()->currentValue().toInt(), 42);
    // Screen readers hear a scale of 0 to 100, although the bar's own maximum is larger.
    EXPECT_EQ(bar->valueInterface()->maximumValue().toInt(), 100);
    EXPECT_EQ(bar->text(QAccessible::Value).toStdString(), "42%");
}

TEST_F(MainWindowTest, browse_opens_in_the_folder_the_field_names_or_its_nearest_existing_parent) {
    const fs::path client = sandbox() / "client";
    fs::create_directories(client / "maps");
    const std::vector<std::pair<fs::path, fs::path>> cases = {
        {client, client}, {client / "maps", client / "maps"}, {client / "gone" / "deeper", client}};
    for (const auto& [typed, opened] : cases) {
        open_window();
        app_->dir_entry->setText(QString::fromStdString(typed.string()));
        QString shown;
        // Notes where the chooser opened, then rejects it, so nothing changes.
        ModalCloser closer([&shown](QWidget* dialog) {
            if (auto* chooser = qobject_cast<QFileDialog*>(dialog)) {
                shown = chooser->directory().absolutePath();
                chooser->reject();
            }
        });
        click(app_->browse_button);
        EXPECT_EQ(shown, QDir(QString::fromStdString(opened.string())).absolutePath()) << typed;
    }
}

TEST_F(MainWindowTest, without_an_opener_the_site_buttons_and_view_log_show_the_address_to_copy) {
    write_file(config_dir() / "patcher.log", "");
    open_window();
    app_->wiki_button->setEnabled(true);
    // A handler without that slot: the desktop reports that nothing opened the link.
    OpenedUrls nobody;
    QDesktopServices::setUrlHandler("https", &nobody, "no_such_slot");
    // No opener on the search path for the log either.
    const QByteArray path = qgetenv("PATH");
    // A PATH that names a folder that does not exist, so no program that could open the log is
    // found. The old PATH is put back after the loop.
    qputenv("PATH", QByteArray::fromStdString((sandbox() / "no-programs").string()));
    const std::vector<std::pair<QPushButton*, std::string>> cases = {
        {app_->website_button, patcher_->endpoints.website_url},
        {app_->forums_button, patcher_->endpoints.forums_url},
        {app_->wiki_button, patcher_->endpoints.wiki_url},
        {app_->view_log_button, (config_dir() / "patcher.log").string()}};
    for (const auto& [button, address] : cases) {
        ModalCloser closer;
        click(button);
        // The box can open after the click returns, so the check waits for it.
        ASSERT_TRUE(eventually([&closer] { return !closer.boxes().empty(); })) << address;
        ASSERT_EQ(closer.boxes().size(), 1U) << address;
        EXPECT_NE(closer.boxes()[0].text.find(address), std::string::npos) << closer.boxes()[0].text;
        // The text can be selected, so the player can copy the address.
        EXPECT_TRUE(closer.boxes()[0].selectable) << address;
    }
    qputenv("PATH", path);
    QDesktopServices::unsetUrlHandler("https");
}

TEST_F(MainWindowTest, each_patch_note_shows_its_title_as_text_and_nothing_else) {
    const std::vector<std::string> titles = {"#include </etc/shadow>", "Fix: damage < 10 when level <5",
                                             "<img width=400 height=300>", "<span style=\"font-size:72pt;color:red\">Big</span>",
                                             "Q&A & more"};
    std::string items;
    for (std::size_t i = 0; i < titles.size(); ++i) {
        // Each title is escaped once for the XML. The notes must then show the raw title: tags as
        // text and "&" as itself.
        QString escaped = QString::fromStdString(titles[i]).toHtmlEscaped();
        items += "<item><title>" + escaped.toStdString() + "</title><link>https://forum.example/t/" + std::to_string(i) +
                 "</link></item>";
    }
    TestServer server;
    serve_feed(server, items);
    open_window();
    ASSERT_TRUE(eventually([this] { return !app_->notes_loading(); }, 30s));
    std::string expected = "Latest Patch Notes";
    for (const std::string& title : titles) {
        expected += "\n" + title;
    }
    EXPECT_EQ(text_of(app_->patch_notes_view->toPlainText()), expected);
}

TEST_F(MainWindowTest, the_notes_area_is_one_tab_stop_that_shows_its_focus) {
    std::string items;
    // Fifty items give the notes more lines than they can show at once.
    for (int i = 0; i < 50; ++i) {
        items += "<item><title>Patch " + std::to_string(i) + "</title><link>https://forum.example/t/" + std::to_string(i) +
                 "</link></item>";
    }
    TestServer server;
    serve_feed(server, items);
    open_window();
    ASSERT_TRUE(eventually([this] { return !app_->notes_loading(); }, 30s));
    QTextBrowser* notes = app_->patch_notes_view;
    app_->forums_button->setFocus();
    // The look of the notes without focus. A focused view must look different.
    const QImage unfocused = notes->grab().toImage();
    // The disabled Wiki and Update buttons are skipped: the notes come next.
    QTest::keyClick(app_->forums_button, Qt::Key_Tab);
    ASSERT_EQ(QApplication::focusWidget(), notes);
    EXPECT_NE(notes->grab().toImage(), unfocused) << "the focused notes look as they do unfocused";
    QTest::keyClick(notes, Qt::Key_Tab);
    EXPECT_NE(QApplication::focusWidget(), notes) << "Tab stayed inside the notes";
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), notes);
    QTest::keyClick(notes, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), app_->forums_button);
}

TEST_F(MainWindowTest, download_detail_shows_under_the_bar_at_most_a_few_times_a_second) {
    open_window();
    QLabel* line = app_->download_detail_label;
    ASSERT_NE(line, nullptr);
    EXPECT_TRUE(line->text().isEmpty());
    // With no byte total known and no file done, only the count shows: "0 of 1000 files".
    app_->update_download_progress(0, 1000, 0, std::nullopt);
    ASSERT_TRUE(eventually([line] { return line->text() == "0 of 1000 files"; }));
    EXPECT_TRUE(line->isVisible());
    const QRect bar(app_->progress_bar->mapTo(root_.get(), QPoint(0, 0)), app_->progress_bar->size());
    // The detail line's top lies at or below the bar's bottom edge.
    EXPECT_GE(line->mapTo(root_.get(), QPoint(0, 0)).y(), bar.bottom()) << "the line is not under the bar";
    EXPECT_EQ(app_->progress_message_label->text(), " ");  // the message stays the run's own

    // A worker reports a file every millisecond for a second and a half.
    std::atomic<bool> done{false};
    std::thread worker([this, &done] {
        for (std::size_t file = 1; file <= 1000; ++file) {
            // Each report adds a MiB, so the last one reads 1000 MiB and shows as "1000.0 MB".
            app_->update_download_progress(file, 1000, file * 1024 * 1024, std::nullopt);
            std::this_thread::sleep_for(1500us);
        }
        done = true;
    });
    std::vector<QString> shown{line->text()};
    const auto started = std::chrono::steady_clock::now();
    while (!done) {
        // Polls every 2 ms and records each new text that appears.
        QTest::qWait(2);
        if (line->text() != shown.back()) {
            shown.push_back(line->text());
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    worker.join();
    // Allows five texts a second plus two for the first and last. For example, 1.6 seconds allows
    // at most 10 texts.
    EXPECT_LE(static_cast<double>(shown.size()), seconds * 5 + 2) << shown.size() << " texts in " << seconds << " s";
    // The last report always shows, however soon it came after the one before.
    EXPECT_TRUE(eventually([line] { return line->text().startsWith("1000 of 1000 files, 1000.0 MB, "); }))
        << text_of(line->text());
}

TEST_F(MainWindowTest, download_detail_shows_a_known_byte_total_before_the_first_file_ends) {
    open_window();
    // A known byte total of 20 MiB shows before any file has finished.
    app_->update_download_progress(0, 10, 0, 20 * 1024 * 1024);
    EXPECT_TRUE(eventually([this] {
        return app_->download_detail_label->text() == "0 of 10 files, 0 bytes of 20.0 MB";
    })) << text_of(app_->download_detail_label->text());
    EXPECT_EQ(app_->progress_bar->accessibleDescription(), app_->download_detail_label->text());
}

TEST_F(MainWindowTest, a_run_that_ends_before_its_downloads_clears_the_detail_line) {
    open_window();
    app_->update_download_progress(0, 10, 0, std::nullopt);
    app_->update_download_progress(3, 10, 3 * 1024, std::nullopt);
    ASSERT_TRUE(eventually([this] { return app_->download_detail_label->text().startsWith("3 of 10 files"); }));
    // The run's end, which enables the Patch button, also empties the detail line.
    ASSERT_TRUE(finishes_on_worker([this] { app_->enable_patch_button(); }));  // as the run's end does
    EXPECT_TRUE(eventually([this] { return app_->download_detail_label->text().isEmpty(); }));
}

TEST(DownloadDetails, give_files_megabytes_speed_and_time_left) {
    constexpr std::uint64_t MiB = 1024 * 1024;
    // With no byte total known, the total is estimated from the files done so far. For {2, 10, 4
    // MiB, 2 s}: 2 MiB a file gives about 20.0 MB, 4 / 2 gives 2.0 MB/s, and 16 MB at that speed
    // leaves 8 s. The time left is rounded up: 10 KB at 30 KB/s (0.33 s) shows as 1 s, and 2000 s
    // shows as 34 min. The speed is rounded to nearest: 40.96 bytes/s shows 41.
    const std::vector<std::tuple<std::size_t, std::size_t, std::uint64_t, double, std::string>> cases = {
        {0, 10, 0, 0.0, "0 of 10 files"},
        {0, 10, 0, 3.0, "0 of 10 files"},
        {2, 10, 4 * MiB, 2.0, "2 of 10 files, 4.0 of about 20.0 MB, 2.0 MB/s, about 8 s left"},
        {1, 200, 1 * MiB, 3.0, "1 of 200 files, 1.0 of about 200.0 MB, 341 KB/s, about 10 min left"},
        {5, 5, 10 * MiB, 4.0, "5 of 5 files, 10.0 MB, 2.5 MB/s"},
        // Under a megabyte (a second), in kilobytes, and in bytes under a kilobyte.
        {3, 4, 30 * 1024, 1.0, "3 of 4 files, 30 of about 40 KB, 30 KB/s, about 1 s left"},
        {1, 4, 300 * 1024, 0.5, "1 of 4 files, 300 KB of about 1.2 MB, 600 KB/s, about 2 s left"},
        {2, 2, 49, 1.0, "2 of 2 files, 49 bytes, 49 bytes/s"},
        {1, 3, 40 * 1024, 1000.0, "1 of 3 files, 40 of about 120 KB, 41 bytes/s, about 34 min left"},
    };
    for (const auto& [done, total, bytes, seconds, expected] : cases) {
        EXPECT_EQ(download_details(done, total, bytes, std::nullopt, seconds), expected);
    }
}

TEST(DownloadDetails, with_every_size_known_beforehand_give_the_real_total_and_the_time_the_bytes_left_take) {
    constexpr std::uint64_t MiB = 1024 * 1024;
    // With the byte total known, the time left is the remaining bytes over the speed. For {1, 2, 1
    // MiB, 300 MiB, 1 s}: 299 MiB at 1.0 MB/s is 299 s, shown as about 5 min. When every file is
    // done but bytes are still missing, no time left is shown.
    const std::vector<std::tuple<std::size_t, std::size_t, std::uint64_t, std::uint64_t, double, std::string>> cases = {
        {0, 10, 0, 20 * MiB, 0.0, "0 of 10 files, 0 bytes of 20.0 MB"},
        {2, 10, 4 * MiB, 20 * MiB, 2.0, "2 of 10 files, 4.0 of 20.0 MB, 2.0 MB/s, about 8 s left"},
        // Files of unlike sizes: the files done so far would give 3.0 MB and 2 s.
        {1, 3, 1 * MiB, 10 * MiB, 1.0, "1 of 3 files, 1.0 of 10.0 MB, 1.0 MB/s, about 9 s left"},
        {1, 4, 300 * 1024, 1200 * 1024, 0.5, "1 of 4 files, 300 KB of 1.2 MB, 600 KB/s, about 2 s left"},
        {1, 2, 1 * MiB, 300 * MiB, 1.0, "1 of 2 files, 1.0 of 300.0 MB, 1.0 MB/s, about 5 min left"},
        // Empty files first: no speed yet.
        {2, 3, 0, 5 * MiB, 1.0, "2 of 3 files, 0 bytes of 5.0 MB"},
        {5, 5, 10 * MiB, 10 * MiB, 4.0, "5 of 5 files, 10.0 MB, 2.5 MB/s"},
        // Files that failed never bring their bytes: no time left is promised.
        {5, 5, 6 * MiB, 10 * MiB, 4.0, "5 of 5 files, 6.0 of 10.0 MB, 1.5 MB/s"},
        {0, 0, 0, 0, 0.0, "0 of 0 files, 0 bytes"},
    };
    for (const auto& [done, total, bytes, bytes_total, seconds, expected] : cases) {
        EXPECT_EQ(download_details(done, total, bytes, bytes_total, seconds), expected);
    }
}

TEST(WindowHeight, takes_the_available_height_of_a_smaller_screen) {
    for (const auto& [available, expected] : std::vector<std::pair<int, int>>{
             {1080, 740}, {740, 740}, {690, 690}, {600, 600}, {0, 740}}) {
        EXPECT_EQ(fitted_window_height(740, available), expected) << available;
    }
}

TEST(LogoHeight, gives_up_what_the_controls_miss_of_the_height_down_to_a_strip) {
    const struct {
        int needed;
        int available;
        int expected;
    } cases[] = {
        {700, 740, 200},  // room to spare
        {740, 740, 200},
        {790, 740, 150},  // 50 missing
        {900, 740, 40},   // more missing than the logo has: a strip stays
        {740, 0, 40},     // no height at all
    };
    for (const auto& [needed, available, expected] : cases) {
        EXPECT_EQ(fitted_logo_height(200, 40, needed, available), expected) << needed << " in " << available;
    }
}

TEST(PatchNotesLinks, only_http_and_https_addresses_with_a_host_are_web_links) {
    const std::vector<std::pair<QString, bool>> cases = {
        {"https://forum.example/t/1", true}, {"HTTP://forum.example/", true}, {"file:///etc/passwd", false},
        {"smb://host/x.exe", false},         {"t/5", false},                  {"javascript:alert(1)", false},
        {"https:relative", false},           {"ftp://host/x", false}};
    for (const auto& [url, web] : cases) {
        EXPECT_EQ(is_web_link(QUrl(url)), web) << url.toStdString();
    }
}

TEST(ReadInteger, reads_a_signed_decimal_with_white_space_around_it) {
    const std::vector<std::pair<std::string, std::optional<long long>>> cases = {
        {"100", 100},    {" 7\t", 7},  {"+5", 5},        {"-3", -3},           {"0", 0},
        {"007", 7},      {"", {}},     {"   ", {}},      {"1.5", {}},          {"1 2", {}},
        {"+-1", {}},     {"+", {}},    {"- 1", {}},      {"0x10", {}},         {"12a", {}},
        {"99999999999999999999", {}}};
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(read_integer(text), expected) << '"' << text << '"';
    }
}

}  // namespace
}  // namespace dorazo::test

