#pragma once
// The main window: its layout, the switches and the split-size field bound to
// the settings map, the button actions, the progress display and the progress
// sink through which a patch run reports.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QMargins>
#include <QPixmap>
#include <qnamespace.h>

#include "gui/background_task.h"
#include "gui/ui_dispatcher.h"
#include "patcher/progress_sink.h"

class QCheckBox;
class QEvent;
class QGridLayout;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QMainWindow;
class QObject;
class QProgressBar;
class QPushButton;
class QScrollArea;
class QTextBrowser;
class QTimer;
class QUrl;
class QWidget;

namespace dorazo {

class Patcher;

// Reads a whole decimal number with white space around it and an optional
// leading sign ("+5", " -3 "); nothing for anything else, the empty text and
// numbers beyond the range of long long included.
[[nodiscard]] std::optional<long long> read_integer(std::string_view text);

// True when a key press may reach the split-size field: anything but a key
// that types a character other than a digit (the field's validator refuses a
// paste or other text that is not all digits).
[[nodiscard]] bool is_numeric_field_key(const QKeyEvent& event);

// The split size a run is given for the field's text: the number when it is a
// positive whole number, else nothing (the caller falls back on the default).
[[nodiscard]] std::optional<long long> usable_split_size(std::string_view text);

// The window's height on a screen whose available height is `available`:
// the designed height, or all the screen offers when that is less.
[[nodiscard]] int fitted_window_height(int designed, int available);

// The logo's height where the window's controls need `needed` pixels of
// height with the logo at its `full` height and the window offers
// `available`: the logo gives up what is missing, down to `least`.
[[nodiscard]] int fitted_logo_height(int full, int least, int needed, int available);

// The download detail a player reads on the progress bar: "3 of 10 files,
// 12.5 of about 41.7 MB, 2.1 MB/s, about 14 s left". A file list alone gives
// no sizes, so without `bytes_total` the total and the time left are
// estimated from the files so far; with it (a release statement gives every
// size) the total is real from the start, "12.5 of 41.7 MB", and the time
// left follows from the bytes still to come.
[[nodiscard]] std::string download_details(std::size_t files_done, std::size_t files_total, std::uint64_t bytes_done,
                                           std::optional<std::uint64_t> bytes_total, double seconds);

// True for the links the patch notes may hand to the browser: http and https.
[[nodiscard]] bool is_web_link(const QUrl& url);

class PatcherApp final : public ProgressSink {
public:
    // Builds the whole window inside `root` (owned by the caller, who keeps it
    // alive longer than this object), sized and placed to fit its screen. Once
    // the first frame is drawn, fetches the patch notes and runs the update
    // and wiki checks, each on a background thread of its own.
    PatcherApp(QMainWindow& root, Patcher& patcher);
    // Stops every later sink call and posted step from touching the window,
    // then waits for the patch worker and the background tasks to end (a
    // closed window has already asked them to stop).
    ~PatcherApp() override;
    PatcherApp(const PatcherApp&) = delete;
    PatcherApp& operator=(const PatcherApp&) = delete;

    // Progress sink. Any thread; the two updates post and return at once, the
    // others run on the UI thread while the caller waits. After the window has
    // closed they do nothing and return at once.
    void update_progress_message(const std::string& message) override;
    void update_progress_bar(double progress) override;
    void show_error(const std::string& title, const std::string& message) override;
    void enable_patch_button() override;
    void disable_patch_button() override;
    void enable_cancel_button() override;
    void disable_cancel_button() override;
    // Shows files, megabytes, speed and time left on the line under the bar
    // and in the bar's accessible description (posted, like the two updates;
    // the line changes at most four times a second, the last figures always
    // shown).
    void update_download_progress(std::size_t files_done, std::size_t files_total, std::uint64_t bytes_done,
                                  std::optional<std::uint64_t> bytes_total) override;

    // Button actions, UI thread. Cancel, View Log and Update return at once:
    // their slow part runs on a thread of its own.
    void start_patching_process();
    void browse_directory();
    void open_url(const std::string& url);
    void copy_char();
    void start_update_process();
    void cancel();
    void open_log();

    // Site status, patch notes and the update notice.
    [[nodiscard]] std::string fetch_patch_notes();  // any thread; the window runs it on its own
    void open_patch_notes_link(const QUrl& url);     // UI thread: a click in the notes
    void check_wiki_status();                       // starts its own thread
    void check_for_update();                        // starts its own thread
    void enable_update_button();                    // UI thread

    // Settings bindings, UI thread.
    void toggle_patch_button_text();
    void on_checkbox_toggle();
    void on_log_split_size_change(const std::string& new_size);
    void on_log_split_size_change(long long new_size);
    void on_fresh_start_toggle();
    void on_logo_click();
    void update_title_with_hail();

    // True while the most recent run's worker has not finished.
    [[nodiscard]] bool patching_thread_alive() const { return patching_.busy(); }
    // True while the notes are still being fetched (or wait for the first
    // frame), a Cancel clean-up or an Update press's check is still running.
    // UI thread.
    [[nodiscard]] bool notes_loading() const { return !site_checks_started_ || notes_.busy(); }
    [[nodiscard]] bool cancel_running() const { return cancel_.busy(); }
    [[nodiscard]] bool update_check_running() const { return update_press_.busy(); }
    [[nodiscard]] int click_count() const { return click_count_; }
    [[nodiscard]] const std::string& current_version() const { return current_version_; }
    [[nodiscard]] bool update_available() const { return update_available_.load(); }
    [[nodiscard]] const QPixmap& logo_image() const { return logo_image_; }
    [[nodiscard]] const QPixmap& icon_image() const { return icon_image_; }

    // Widgets kept for later use; owned by the root window.
    QPushButton* patch_and_run_button = nullptr;
    QPushButton* cancel_button = nullptr;
    QPushButton* exit_button = nullptr;
    QPushButton* view_log_button = nullptr;
    QPushButton* copy_char_button = nullptr;
    QPushButton* website_button = nullptr;
    QPushButton* forums_button = nullptr;
    QPushButton* wiki_button = nullptr;
    QPushButton* update_button = nullptr;
    QPushButton* browse_button = nullptr;
    QLineEdit* dir_entry = nullptr;
    QLineEdit* archive_size_entry = nullptr;
    QCheckBox* fresh_start_toggle = nullptr;
    QLabel* logo_label = nullptr;
    QLabel* progress_message_label = nullptr;
    QProgressBar* progress_bar = nullptr;
    QLabel* progress_label = nullptr;
    QLabel* download_detail_label = nullptr;
    QTextBrowser* patch_notes_view = nullptr;

private:
    // The layout, top to bottom: one function per row or group of rows.
    void create_widgets();
    void create_window_frame();
    void create_logo_row();
    void create_directory_rows();
    void create_switch_rows();
    void create_split_row();
    void create_fresh_start_row();
    void create_progress_message_row();
    void create_progress_bar_row();
    void create_download_detail_row();
    void align_button_column();
    void create_patch_notes_row();
    void name_buttons_for_screen_readers();
    QPushButton* create_button(const std::string& text, std::function<void()> command, int row, int col,
                               bool enabled = true);
    void create_checkbutton(const std::string& text, int& variable, int row, int col);
    QCheckBox* make_switch(const std::string& text, int& variable, const std::function<void()>& action);
    void place(QWidget* control, int row, int col, int col_span, Qt::Alignment align, QMargins margins);
    [[nodiscard]] int chars(int count) const;
    void hook_events(QObject* watched, std::function<bool(QObject*, QEvent*)> handler);
    [[nodiscard]] bool validate_numeric_input(const QKeyEvent& event);

    [[nodiscard]] bool window_closed() const { return ui_.closed(); }
    void on_window_closing();
    // The progress display, UI thread: what the sink's posted updates show.
    void show_progress_message(const std::string& message);
    void show_progress(double progress);
    void show_download_details(std::size_t files_done, std::size_t files_total, std::uint64_t bytes_done,
                               std::optional<std::uint64_t> bytes_total, std::chrono::steady_clock::time_point at);
    void show_pending_details();
    void clear_download_details();  // keeps the summary of downloads that all ended
    void redraw(QWidget* widget);
    void fit_to_screen();
    // The logo `height` logical pixels high (its full height at most), its
    // width in proportion.
    void show_logo_at(int height);
    // Scrolls the controls, where they scroll, to show the progress rows whole.
    void follow_progress();
    void set_tab_order();
    void load_patch_notes();
    // The notes, the update check and the wiki check, started once after the
    // first frame (or a second after construction). UI thread.
    void start_site_checks();

    QMainWindow& root_;
    Patcher& patcher_;
    // Receiver of every connection, event hook and posted step: destroying it
    // first cuts the widgets off from this object.
    std::unique_ptr<QObject> context_;
    // Every sink call and background result reaches the widgets through it;
    // closed when the window closes.
    UiDispatcher ui_;
    QGridLayout* grid_ = nullptr;
    QScrollArea* scroll_area_ = nullptr;  // holds the grid: scrolls when the screen is too small
    QMargins fitted_frame_;               // the frame fit_to_screen last made room for
    // The first and the last of the progress rows: "Patcher Progress:" and
    // the message, and the download detail.
    QWidget* progress_message_row_ = nullptr;
    QWidget* download_detail_row_ = nullptr;

    // Values bound to the switches and fields (initial values from the settings).
    int run_after_patch_var_ = 0;
    int repatch_all_var_ = 0;
    int enable_sound_var_ = 0;
    int use_eqemu_var_ = 0;
    int auto_split_var_ = 0;
    int first_use_var_ = 1;
    std::string initial_split_size_;
    std::string initial_directory_;

    // The work the window does off the UI thread; the destructor joins each
    // before the members they use go.
    BackgroundTask patching_;      // the patch run
    BackgroundTask cancel_;        // Cancel's clean-up
    BackgroundTask notes_;         // the patch notes, busy until they show
    BackgroundTask update_check_;  // the version check at start-up
    BackgroundTask wiki_;          // the wiki check
    BackgroundTask update_press_;  // the Update button's check, busy until its answer shows
    bool site_checks_started_ = false;  // UI thread
    int click_count_ = 0;
    std::string current_version_;
    std::atomic<bool> update_available_{false};

    QPixmap logo_image_;
    QPixmap logo_image_2x_;  // only on screens above 100 %
    QPixmap icon_image_;
    std::chrono::steady_clock::time_point last_redraw_{};
    std::chrono::steady_clock::time_point downloads_started_{};  // UI thread
    // The latest download figures and when they came; shown by the timer when
    // they came too soon after the last ones shown. UI thread.
    struct DownloadFigures {
        std::size_t files_done = 0;
        std::size_t files_total = 0;
        std::uint64_t bytes_done = 0;
        std::optional<std::uint64_t> bytes_total;
        std::chrono::steady_clock::time_point at{};
    };
    std::optional<DownloadFigures> pending_details_;
    std::chrono::steady_clock::time_point details_shown_{};
    QTimer* details_timer_ = nullptr;
};

}  // namespace dorazo
