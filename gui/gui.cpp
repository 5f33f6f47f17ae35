// The main window: layout, settings bindings, actions and the progress sink.
#include "gui/gui.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <filesystem>
#include <initializer_list>
#include <vector>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QByteArray>
#include <QCheckBox>
#include <QDesktopServices>
#include <QEvent>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QMetaObject>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QScrollBar>
#include <QSizePolicy>
#include <QTextBrowser>
#include <QTextDocument>
#include <QThread>
#include <QUrl>

#include "app/constants.h"
#include "app/endpoints.h"
#include "app/log.h"
#include "app/text.h"
#include "app/platform.h"
#include "app/settings.h"
#include "client/utils.h"
#include "gui/character_management.h"
#include "gui/images.h"
#include "gui/patch_notes.h"
#include "gui/updater.h"
#include "patcher/patcher.h"

namespace dorazo {

namespace {

QString qt_text(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

std::string std_text(const QString& text) { return text.toUtf8().toStdString(); }

// An event filter that hands every event of the objects it watches to a function.
class EventHook : public QObject {
public:
    EventHook(QObject* parent, std::function<bool(QObject*, QEvent*)> handler)
        : QObject(parent), handler_(std::move(handler)) {}

    bool eventFilter(QObject* watched, QEvent* event) override { return handler_(watched, event); }

private:
    std::function<bool(QObject*, QEvent*)> handler_;
};

// The patch-notes area asks for 80 characters by 10 lines and grows with its cell.
// It shows the feed's markup but loads nothing the markup names: every image
// is an empty one and every other resource empty text, so no file, device or
// network share is ever read (left to Qt, an image source is loaded straight
// from the disk). Links are not followed inside it: a click is reported and
// the window decides.
class PatchNotesView : public QTextBrowser {
public:
    using QTextBrowser::QTextBrowser;

    QVariant loadResource(int type, const QUrl& /*name*/) override {
        if (type == QTextDocument::ImageResource) {
            QImage blank(1, 1, QImage::Format_ARGB32);
            blank.fill(Qt::transparent);
            return blank;
        }
        return QString();
    }

    QSize sizeHint() const override {
        const QFontMetrics metrics(font());
        const int frame = 2 * frameWidth();
        const int margin = 2 * static_cast<int>(document()->documentMargin());
        return {metrics.averageCharWidth() * 80 + verticalScrollBar()->sizeHint().width() + frame + margin,
                metrics.lineSpacing() * 10 + frame + margin};
    }
};

// The bar counts in hundredths; a screen reader hears the percentage.
class ProgressBarAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit ProgressBarAccessible(QWidget* widget) : QAccessibleWidget(widget, QAccessible::ProgressBar) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface) {
            return static_cast<QAccessibleValueInterface*>(this);
        }
        return QAccessibleWidget::interface_cast(type);
    }
    QString text(QAccessible::Text kind) const override {
        if (kind == QAccessible::Value) {
            return QString::number(bar()->value() / 100) + u'%';
        }
        return QAccessibleWidget::text(kind);
    }
    QVariant currentValue() const override { return bar()->value() / 100; }
    void setCurrentValue(const QVariant&) override {}
    QVariant maximumValue() const override { return 100; }
    QVariant minimumValue() const override { return 0; }
    QVariant minimumStepSize() const override { return 0; }

private:
    [[nodiscard]] QProgressBar* bar() const { return static_cast<QProgressBar*>(widget()); }
};

class PercentBar : public QProgressBar {
    using QProgressBar::QProgressBar;
};

QAccessibleInterface* percent_bar_accessible(const QString& class_name, QObject* object) {
    if (object != nullptr && object->isWidgetType() && dynamic_cast<PercentBar*>(object) != nullptr) {
        return new ProgressBarAccessible(static_cast<QWidget*>(object));
    }
    (void)class_name;
    return nullptr;
}

QPixmap decode_png(std::string_view base64) {
    QPixmap image;
    const QByteArray png = QByteArray::fromBase64(QByteArray(base64.data(), static_cast<qsizetype>(base64.size())));
    if (!image.loadFromData(png, "PNG")) {
        logger().error("Failed to decode an embedded image.");
    }
    return image;
}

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

bool is_directory(const std::string& path) {
    std::error_code error;
    return !path.empty() && std::filesystem::is_directory(to_fs_path(path), error);
}

bool holds_eqgame(const std::string& directory) {
    std::error_code error;
    return std::filesystem::is_regular_file(to_fs_path(join_path(host_platform(), directory, EXE_FILE)), error);
}

bool on_ui_thread() { return QThread::currentThread() == QCoreApplication::instance()->thread(); }

}  // namespace

std::optional<long long> usable_split_size(std::string_view text) {
    const auto size = read_integer(text);
    if (!size || *size <= 0) {
        return std::nullopt;
    }
    return size;
}

std::string download_details(std::size_t files_done, std::size_t files_total, std::uint64_t bytes_done,
                             double seconds) {
    constexpr double MB = 1024.0 * 1024.0;
    const double done_mb = static_cast<double>(bytes_done) / MB;
    std::string text = fmt::format("{} of {} files", files_done, files_total);
    if (files_done == 0 || seconds <= 0.0) {
        return text;
    }
    const double total_mb = done_mb / static_cast<double>(files_done) * static_cast<double>(files_total);
    const double left_s = seconds / static_cast<double>(files_done) * static_cast<double>(files_total - files_done);
    text += files_done == files_total ? fmt::format(", {:.1f} MB", done_mb)
                                      : fmt::format(", {:.1f} of about {:.1f} MB", done_mb, total_mb);
    text += fmt::format(", {:.1f} MB/s", done_mb / seconds);
    if (files_done < files_total) {
        text += left_s < 60.0 ? fmt::format(", about {:.0f} s left", std::ceil(left_s))
                              : fmt::format(", about {:.0f} min left", std::ceil(left_s / 60.0));
    }
    return text;
}

int fitted_window_height(int designed, int available) { return available > 0 ? std::min(designed, available) : designed; }

bool is_web_link(const QUrl& url) {
    const QString scheme = url.scheme().toLower();
    return url.isValid() && !url.host().isEmpty() && (scheme == u"http" || scheme == u"https");
}

std::optional<long long> read_integer(std::string_view text) {
    text = trim_white_space(text);
    if (text.empty()) {
        return std::nullopt;
    }
    // from_chars reads a minus sign but not a plus sign.
    if (text.front() == '+') {
        text.remove_prefix(1);
        if (text.empty() || text.front() == '-') {
            return std::nullopt;
        }
    }
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

bool is_numeric_field_key(const QKeyEvent& event) {
    switch (event.key()) {
    case Qt::Key_Backspace:
    case Qt::Key_Delete:
    case Qt::Key_Tab:
    case Qt::Key_Backtab:  // Shift+Tab arrives as its own key
    case Qt::Key_Left:
    case Qt::Key_Right:
        return true;
    default:
        break;
    }
    const QString text = event.text();
    return text.size() == 1 && text.front() >= u'0' && text.front() <= u'9';
}

// Whether the window still takes sink calls, and how many callers are waiting
// on the UI thread right now. The UI thread closes it when the window closes;
// a caller checks it under the lock before it queues anything.
struct PatcherApp::UiGate {
    std::mutex mutex;
    bool open = true;
    int waiting = 0;

    bool is_open() {
        std::lock_guard guard(mutex);
        return open;
    }
};

PatcherApp::PatcherApp(QMainWindow& root, Patcher& patcher)
    : root_(root), patcher_(patcher), gate_(std::make_shared<UiGate>()), context_(std::make_unique<QObject>()) {
    const SettingsMap settings = patcher_.settings.snapshot();
    const auto value = [&settings](const std::string& key) -> SettingsMap {
        const auto found = settings.find(key);
        return found == settings.end() ? SettingsMap() : *found;
    };
    run_after_patch_var_ = switch_value(value("run_after_patch"));
    repatch_all_var_ = switch_value(value("repatch_all"));
    enable_sound_var_ = switch_value(value("enable_sound"));
    use_eqemu_var_ = switch_value(value("use_eqemu"));
    auto_split_var_ = switch_value(value("auto_split"));
    initial_split_size_ =
        settings.contains("log_split_size") ? setting_text(value("log_split_size")) : std::to_string(DEFAULT_ARCHIVE_SIZE_MB);
    first_use_var_ = !settings.contains("first_use") || setting_is_true(value("first_use")) ? 1 : 0;
    // A null or otherwise non-text last_directory names no folder: the field starts empty.
    const SettingsMap last_directory = value(std::string(LAST_DIRECTORY_KEY));
    initial_directory_ = last_directory.is_string() ? last_directory.get<std::string>() : std::string();
    current_version_ =
        settings.contains("current_version") ? setting_text(value("current_version")) : std::string(CURRENT_VERSION);

    create_widgets();
    // Closing the window (its close box, or the end of the desktop session)
    // stops whatever it started; sink calls and posted steps leave it alone.
    hook_events(&root_, [this](QObject*, QEvent* event) {
        if (event->type() == QEvent::Close) {
            on_window_closing();
        }
        return false;
    });
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, context_.get(), [this] { on_window_closing(); });

    // The feed, then the two background checks; each touches the window only
    // by posting to the UI thread.
    load_patch_notes();
    check_for_update();
    check_wiki_status();

    fit_to_screen();
    toggle_patch_button_text();
}

PatcherApp::~PatcherApp() {
    on_window_closing();
    // Callers that queued a waited-for step before the gate closed are let go
    // here: their steps run as no-ops.
    while (true) {
        {
            std::lock_guard guard(gate_->mutex);
            if (gate_->waiting == 0) {
                break;
            }
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::yield();
    }
    context_.reset();
    for (std::thread* thread :
         {&patching_thread_, &cancel_thread_, &update_thread_, &wiki_thread_, &notes_thread_, &update_press_thread_}) {
        if (thread->joinable()) {
            thread->join();
        }
    }
}

void PatcherApp::close_gate() {
    std::lock_guard guard(gate_->mutex);
    gate_->open = false;
}

bool PatcherApp::window_closed() const { return !gate_->is_open(); }

// A closed window acts as Cancel: the run stops at its next cancellation
// point (a stalled download within a second) and the staging folder is
// cleared, so nothing goes on behind the player's back. The background
// requests see the closed gate and give up. UI thread; runs once.
void PatcherApp::on_window_closing() {
    if (window_closed()) {
        return;
    }
    close_gate();
    if (patching_active_.load()) {
        patcher_.cancel_event.set();
        if (!cancel_active_.exchange(true)) {
            if (cancel_thread_.joinable()) {
                cancel_thread_.join();
            }
            cancel_thread_ = std::thread([this] {
                patcher_.cancel_action(*this);  // its sink calls do nothing now
                cancel_active_.store(false);
            });
        }
    }
}

// ---------------------------------------------------------------- layout

int PatcherApp::chars(int count) const { return QFontMetrics(root_.font()).averageCharWidth() * count; }

void PatcherApp::hook_events(QObject* watched, std::function<bool(QObject*, QEvent*)> handler) {
    watched->installEventFilter(new EventHook(context_.get(), std::move(handler)));
}

// Each control sits in a cell of its own, with its margins around it.
void PatcherApp::place(QWidget* control, int row, int col, int col_span, Qt::Alignment align, QMargins margins) {
    auto* cell = new QWidget;
    auto* box = new QHBoxLayout(cell);
    box->setContentsMargins(margins);
    box->setSpacing(0);
    box->addWidget(control);
    grid_->addWidget(cell, row, col, 1, col_span, align);
}

QPushButton* PatcherApp::create_button(const std::string& text, std::function<void()> command, int row, int col,
                                       bool enabled) {
    auto* button = new QPushButton(qt_text(text));
    button->setMinimumWidth(chars(12));
    button->setEnabled(enabled);
    QObject::connect(button, &QPushButton::clicked, context_.get(), [command = std::move(command)] { command(); });
    place(button, row, col, 1, Qt::AlignRight | Qt::AlignVCenter, QMargins(10, 5, 10, 5));
    return button;
}

QCheckBox* PatcherApp::make_switch(const std::string& text, int& variable, const std::function<void()>& action) {
    auto* box = new QCheckBox(qt_text(text));
    box->setChecked(variable == 1);
    // clicked, not toggled: only the player's toggles run the action.
    QObject::connect(box, &QCheckBox::clicked, context_.get(), [&variable, action](bool checked) {
        variable = checked ? 1 : 0;
        action();
    });
    return box;
}

void PatcherApp::create_checkbutton(const std::string& text, int& variable, int row, int col) {
    QCheckBox* box = make_switch(text, variable, [this] { on_checkbox_toggle(); });
    place(box, row, col, 1, Qt::AlignLeft | Qt::AlignVCenter, QMargins(10, 0, 10, 0));
}

void PatcherApp::create_widgets() {
    const QStringList size = qt_text(WINDOW_GEOMETRY).split(u'x');
    root_.resize(size.at(0).toInt(), size.at(1).toInt());
    root_.setFixedSize(root_.size());

    logo_image_ = decode_png(Images::IMG1_BASE64);
    icon_image_ = decode_png(Images::IMG2_BASE64);
    // The default icon of this and every later window (the copy-character dialog included).
    QApplication::setWindowIcon(QIcon(icon_image_));
    root_.setWindowIcon(QIcon(icon_image_));

    auto* central = new QWidget;
    root_.setCentralWidget(central);
    grid_ = new QGridLayout(central);
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setSpacing(0);
    for (const auto& [column, stretch] : {std::pair{0, 3}, {1, 1}, {2, 1}, {3, 1}, {4, 0}}) {
        grid_->setColumnStretch(column, stretch);
    }
    grid_->setRowStretch(0, 1);
    grid_->setRowStretch(1, 1);

    // Row 0: the logo; a press of the primary button on it counts towards the hail.
    logo_label = new QLabel;
    // At 200 % the logo drawn at twice the size keeps it sharp; the label's
    // logical size stays 560 x 200 either way.
    if (root_.devicePixelRatioF() > 1.0) {
        logo_image_2x_ = decode_png(Images::IMG1_2X_BASE64);
        logo_image_2x_.setDevicePixelRatio(2.0);
        logo_label->setPixmap(logo_image_2x_);
    } else {
        logo_label->setPixmap(logo_image_);
    }
    hook_events(logo_label, [this](QObject*, QEvent* event) {
        // A quick second press arrives as a double click: it counts as a press too.
        if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick) {
            if (static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
                on_logo_click();
            }
        }
        return false;
    });
    place(logo_label, 0, 0, 5, Qt::AlignCenter, QMargins(0, 10, 0, 10));

    place(new QLabel(QStringLiteral("Game Directory:")), 1, 1, 1, Qt::AlignLeft | Qt::AlignVCenter,
          QMargins(10, 5, 10, 5));
    auto* directory_label = new QLabel(QStringLiteral("Everquest &Directory:"));
    place(directory_label, 2, 0, 4, Qt::AlignLeft | Qt::AlignVCenter, QMargins(10, 0, 10, 0));

    // Row 3: the directory field and Browse..., then the patch button.
    {
        auto* group = new QWidget;
        auto* box = new QHBoxLayout(group);
        box->setContentsMargins(0, 0, 0, 0);
        box->setSpacing(0);
        dir_entry = new QLineEdit(qt_text(initial_directory_));
        dir_entry->setFixedWidth(chars(50) + 8);
        dir_entry->setAccessibleName(QStringLiteral("Everquest directory"));
        dir_entry->setAccessibleDescription(QStringLiteral("The game folder that holds eqgame.exe"));
        directory_label->setBuddy(dir_entry);
        // Enter in the field does what the patch button does.
        QObject::connect(dir_entry, &QLineEdit::returnPressed, context_.get(), [this] {
            if (patch_and_run_button->isEnabled()) {
                start_patching_process();
            }
        });
        browse_button = new QPushButton(QStringLiteral("&Browse..."));
        browse_button->setMinimumWidth(chars(12));
        QObject::connect(browse_button, &QPushButton::clicked, context_.get(), [this] { browse_directory(); });
        box->addSpacing(5);
        box->addWidget(dir_entry);
        box->addSpacing(10);
        box->addWidget(browse_button);
        box->addSpacing(5);
        place(group, 3, 0, 4, Qt::AlignLeft | Qt::AlignVCenter, QMargins(10, 0, 10, 0));
    }
    patch_and_run_button =
        create_button("&" + std::string(BUTTON_TEXT_PATCH_AND_RUN), [this] { start_patching_process(); }, 3, 4);

    // Mnemonics (Alt+letter) are unique across the window: P B D R A S E L M H C X V O W F I U.
    create_checkbutton("&Run After Patch", run_after_patch_var_, 4, 0);
    cancel_button = create_button("&Cancel", [this] { cancel(); }, 4, 4);
    create_checkbutton("Repatch &All", repatch_all_var_, 5, 0);
    exit_button = create_button("E&xit", [this] { exit_action(patcher_); }, 5, 4);
    create_checkbutton("Enable &Sound", enable_sound_var_, 6, 0);
    view_log_button = create_button("&View Log", [this] { open_log(); }, 6, 4);
    create_checkbutton("Use &EQEmu for Login Server", use_eqemu_var_, 7, 0);
    copy_char_button = create_button("C&opy Character", [this] { copy_char(); }, 7, 4);

    // Row 8: the split switch, the size field (digits only) and "MB".
    {
        auto* group = new QWidget;
        auto* box = new QHBoxLayout(group);
        box->setContentsMargins(0, 0, 0, 0);
        box->setSpacing(0);
        QCheckBox* split =
            make_switch("Sp&lit Log Files When They Reach:", auto_split_var_, [this] { on_checkbox_toggle(); });
        archive_size_entry = new QLineEdit(qt_text(initial_split_size_));
        archive_size_entry->setFixedWidth(chars(5) + 8);
        archive_size_entry->setAccessibleName(QStringLiteral("Log split size in megabytes"));
        archive_size_entry->setAccessibleDescription(
            QStringLiteral("Chat logs larger than this are split into pieces when Split Log Files is on"));
        // Text reaches the field only through the key filter: no paste menu, no drops.
        archive_size_entry->setContextMenuPolicy(Qt::NoContextMenu);
        archive_size_entry->setAcceptDrops(false);
        // Whatever way text still arrives (a middle-click paste of the X11
        // selection, an input method), only digits are taken.
        archive_size_entry->setValidator(
            new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), archive_size_entry));
        hook_events(archive_size_entry, [this](QObject*, QEvent* event) {
            if (event->type() == QEvent::KeyPress) {
                return !validate_numeric_input(*static_cast<QKeyEvent*>(event));
            }
            if (event->type() == QEvent::FocusOut) {
                on_log_split_size_change(std_text(archive_size_entry->text()));
            }
            return false;
        });
        box->addWidget(split);
        box->addSpacing(5);
        box->addWidget(archive_size_entry);
        box->addSpacing(2);
        // "MB" names the field for Alt+M and for screen readers.
        auto* unit = new QLabel(u'&' + qt_text(MB_LABEL));
        unit->setBuddy(archive_size_entry);
        box->addWidget(unit);
        place(group, 8, 0, 3, Qt::AlignLeft | Qt::AlignVCenter, QMargins(10, 0, 10, 0));
    }
    website_button = create_button("&Website", [this] { open_url(endpoints().website_url); }, 8, 4);

    // Row 9: "Fresh Start", hidden until the 20th logo click, its place kept meanwhile.
    {
        fresh_start_toggle = make_switch("Fres&h Start", first_use_var_, [this] { on_fresh_start_toggle(); });
        auto* cell = new QWidget;
        auto* box = new QHBoxLayout(cell);
        box->setContentsMargins(10, 5, 10, 5);
        box->addWidget(fresh_start_toggle);
        QSizePolicy policy = fresh_start_toggle->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        fresh_start_toggle->setSizePolicy(policy);
        fresh_start_toggle->hide();
        grid_->addWidget(cell, 9, 0, 1, 1, Qt::AlignLeft | Qt::AlignVCenter);
    }
    forums_button = create_button("&Forums", [this] { open_url(endpoints().forums_url); }, 9, 4);

    // Row 10: "Patcher Progress:" and the message label. The group takes the
    // row's empty columns too, so that every message of a run shows whole; a
    // longer one is cut at the group's edge instead of widening the grid.
    {
        auto* group = new QWidget;
        auto* box = new QHBoxLayout(group);
        box->setContentsMargins(10, 10, 10, 0);
        box->setSpacing(0);
        box->addWidget(new QLabel(qt_text(PATCHER_PROGRESS_TEXT)));
        box->addSpacing(5);
        progress_message_label = new QLabel(QStringLiteral(" "));
        progress_message_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        progress_message_label->setAccessibleName(QStringLiteral("Patcher progress message"));
        box->addWidget(progress_message_label, 1);
        grid_->addWidget(group, 10, 0, 1, 4);
    }
    wiki_button = create_button("W&iki", [this] { open_url(endpoints().wiki_url); }, 10, 4, false);

    // Row 11: the bar (300 pixels, 0 to 100) and the percentage label. The bar
    // counts in hundredths so that 99.99 shows all but full.
    {
        auto* group = new QWidget;
        auto* box = new QHBoxLayout(group);
        box->setContentsMargins(0, 0, 0, 0);
        box->setSpacing(0);
        static const bool factory_installed = [] {
            QAccessible::installFactory(percent_bar_accessible);
            return true;
        }();
        (void)factory_installed;
        progress_bar = new PercentBar;
        progress_bar->setAccessibleName(QStringLiteral("Patcher progress"));
        progress_bar->setOrientation(Qt::Horizontal);
        progress_bar->setRange(0, 10000);
        progress_bar->setValue(0);
        progress_bar->setTextVisible(false);
        progress_bar->setFixedWidth(300);
        progress_label = new QLabel(QStringLiteral("0%"));
        progress_label->setMinimumWidth(QFontMetrics(progress_label->font()).horizontalAdvance(QStringLiteral("100%")));
        box->addWidget(progress_bar);
        box->addSpacing(5);
        box->addWidget(progress_label);
        box->addSpacing(5);
        place(group, 11, 0, 4, Qt::AlignLeft | Qt::AlignVCenter, QMargins(10, 5, 10, 5));
    }
    update_button = create_button("&Update", [this] { start_update_process(); }, 11, 4, false);

    // The site buttons read as one column: each as wide as the widest.
    {
        int width = 0;
        for (QPushButton* button : {patch_and_run_button, cancel_button, exit_button, view_log_button, copy_char_button,
                                    website_button, forums_button, wiki_button, update_button}) {
            width = std::max({width, button->sizeHint().width(), button->minimumWidth()});
        }
        for (QPushButton* button : {patch_and_run_button, cancel_button, exit_button, view_log_button, copy_char_button,
                                    website_button, forums_button, wiki_button, update_button}) {
            button->setFixedWidth(width);
        }
    }

    // Row 12: the patch notes, filled in when the feed has been read.
    patch_notes_view = new PatchNotesView;
    patch_notes_view->setOpenLinks(false);
    patch_notes_view->setOpenExternalLinks(false);
    patch_notes_view->document()->setDocumentMargin(10);
    patch_notes_view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    patch_notes_view->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    patch_notes_view->setMinimumHeight(0);
    patch_notes_view->setAccessibleName(QStringLiteral("Patch notes"));
    patch_notes_view->setAccessibleDescription(QStringLiteral("The latest patch notes from the forum"));
    QObject::connect(patch_notes_view, &QTextBrowser::anchorClicked, context_.get(),
                     [this](const QUrl& url) { open_patch_notes_link(url); });
    place(patch_notes_view, 12, 0, 5, {}, QMargins(0, 5, 0, 5));

    for (QPushButton* button : {patch_and_run_button, cancel_button, exit_button, view_log_button, copy_char_button,
                                website_button, forums_button, wiki_button, update_button, browse_button}) {
        button->setAccessibleName(button->text().remove(u'&'));
    }
    set_tab_order();
}

// Down the left column, then down the right one, then the notes.
void PatcherApp::set_tab_order() {
    std::vector<QWidget*> order{dir_entry, browse_button};
    for (QCheckBox* box : root_.findChildren<QCheckBox*>()) {
        if (box != fresh_start_toggle) {
            order.push_back(box);
            if (box->text().remove(u'&').contains(u"Split")) {
                order.push_back(archive_size_entry);
            }
        }
    }
    order.push_back(fresh_start_toggle);
    for (QWidget* widget : std::initializer_list<QWidget*>{patch_and_run_button, cancel_button, exit_button,
                                                           view_log_button, copy_char_button, website_button,
                                                           forums_button, wiki_button, update_button,
                                                           patch_notes_view}) {
        order.push_back(widget);
    }
    for (std::size_t i = 1; i < order.size(); ++i) {
        QWidget::setTabOrder(order[i - 1], order[i]);
    }
}

// On a screen less tall than the window (a 1080p screen at 150 %), the window
// takes the height the screen offers and the notes area gives up the rest.
void PatcherApp::fit_to_screen() {
    const QScreen* screen = root_.screen() != nullptr ? root_.screen() : QGuiApplication::primaryScreen();
    const int available = screen != nullptr ? screen->availableGeometry().height() : 0;
    // Never below what the controls above the notes need.
    const int height = std::max(fitted_window_height(root_.height(), available),
                                std::min(root_.height(), root_.minimumSizeHint().height()));
    root_.setFixedSize(root_.width(), height);
}

// ---------------------------------------------------------------- settings bindings

void PatcherApp::toggle_patch_button_text() {
    // Alt+P presses it, whichever its text.
    patch_and_run_button->setText(u'&' + qt_text(run_after_patch_var_ == 1 ? BUTTON_TEXT_PATCH_AND_RUN : BUTTON_TEXT_PATCH));
}

void PatcherApp::on_checkbox_toggle() {
    {
        std::lock_guard guard(patcher_.settings.mutex());
        SettingsMap& map = patcher_.settings.map();
        map["run_after_patch"] = run_after_patch_var_;
        map["repatch_all"] = repatch_all_var_;
        map["enable_sound"] = enable_sound_var_;
        map["use_eqemu"] = use_eqemu_var_;
        map["auto_split"] = auto_split_var_;
    }
    if (const auto size = read_integer(std_text(archive_size_entry->text()))) {
        on_log_split_size_change(*size);
    } else {
        logger().warn("Invalid value for log_split_size, using default.");
        patcher_.settings.set("log_split_size", DEFAULT_ARCHIVE_SIZE_MB);
    }
    toggle_patch_button_text();
    save_settings(patcher_.settings);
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
    if (new_size > 0) {
        patcher_.settings.set("log_split_size", new_size);
        save_settings(patcher_.settings);
        logger().info("Log split size updated to {} MB", new_size);
    } else {
        logger().warn("Log split size must be a positive integer.");
    }
}

bool PatcherApp::validate_numeric_input(const QKeyEvent& event) { return is_numeric_field_key(event); }

void PatcherApp::on_fresh_start_toggle() {
    const bool on = first_use_var_ == 1;
    patcher_.settings.set("first_use", on);
    save_settings(patcher_.settings);
    logger().info("'first_use' set to: {}", on ? "True" : "False");
}

void PatcherApp::on_logo_click() {
    ++click_count_;
    if (click_count_ == LOGO_CLICK_THRESHOLD) {
        update_title_with_hail();
    } else if (click_count_ == 20) {
        fresh_start_toggle->show();
    }
}

void PatcherApp::update_title_with_hail() { root_.setWindowTitle(root_.windowTitle() + qt_text(LOGO_HAIL_TITLE_SUFFIX)); }

// ---------------------------------------------------------------- actions

void PatcherApp::start_patching_process() {
    const std::string directory = std_text(dir_entry->text());
    if (!is_directory(directory)) {
        QMessageBox::critical(&root_, QStringLiteral("Invalid Directory"),
                              QStringLiteral("The specified directory does not exist."));
        return;
    }
    if (!holds_eqgame(directory)) {
        QMessageBox::critical(&root_, QStringLiteral("Invalid Directory"),
                              QStringLiteral("The selected directory does not contain 'eqgame.exe'."));
        return;
    }
    patcher_.set_everquest_dir(directory);
    patcher_.settings.set(std::string(LAST_DIRECTORY_KEY), directory);
    save_settings(patcher_.settings);

    // One run at a time: a click while the last worker is still ending only saves the directory.
    if (patching_active_.load()) {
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

    if (patching_thread_.joinable()) {
        patching_thread_.join();  // finished: its flag is down
    }
    patching_active_.store(true);
    patching_thread_ = std::thread([this, split_size] {
        try {
            patcher_.run_patching_process(*this, split_size);
        } catch (const std::exception& error) {
            logger().error("An error occurred during the patching process: {}", error.what());
        }
        patching_active_.store(false);
    });
}

void PatcherApp::browse_directory() {
    const QString chosen = QFileDialog::getExistingDirectory(&root_);
    if (chosen.isEmpty()) {
        return;  // the chooser was cancelled
    }
    const std::string directory = std_text(chosen);
    if (!is_directory(directory)) {
        QMessageBox::warning(&root_, QStringLiteral("Invalid Directory"),
                             QStringLiteral("The selected directory does not exist. Please choose a valid directory."));
        dir_entry->clear();
        return;
    }
    if (!holds_eqgame(directory)) {
        QMessageBox::warning(
            &root_, QStringLiteral("Missing File"),
            QStringLiteral("The selected directory does not contain 'eqgame.exe'. Please choose a valid EverQuest directory."));
        dir_entry->clear();
        return;
    }
    dir_entry->setText(chosen);
    patcher_.set_everquest_dir(directory);
    logger().debug("Selected new directory: {}", patcher_.everquest_dir());
    patcher_.settings.set(std::string(LAST_DIRECTORY_KEY), directory);
    save_settings(patcher_.settings);
    toggle_patch_button_text();
}

void PatcherApp::cancel() {
    if (cancel_active_.exchange(true)) {
        return;  // the last press is still clearing the staging folder
    }
    if (cancel_thread_.joinable()) {
        cancel_thread_.join();
    }
    // The clean-up pauses, deletes and waits for an installation: not on the
    // UI thread. Its sink calls hop back in the order it makes them.
    cancel_thread_ = std::thread([this] {
        patcher_.cancel_action(*this);
        cancel_active_.store(false);
    });
}

void PatcherApp::open_log() { view_log(); }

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
    // The result is not looked at; Qt offers no way to ask for a new browser window.
    QDesktopServices::openUrl(QUrl(qt_text(url)));
}

void PatcherApp::copy_char() {
    // Owned by the main window and deleted when closed; the grab keeps the
    // main window from taking input meanwhile.
    auto* dialog = new CopyCharWindow(&root_, patcher_.everquest_dir());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::ApplicationModal);
    dialog->show();
}

// ---------------------------------------------------------------- site status and update notice

std::string PatcherApp::fetch_patch_notes() {
    return fetch_patch_notes_html(endpoints().patch_notes_rss_url, [gate = gate_] { return !gate->is_open(); });
}

// The window shows at once; the notes follow when the forum has answered.
void PatcherApp::load_patch_notes() {
    patch_notes_view->setPlainText(QStringLiteral("Loading patch notes..."));
    notes_loading_.store(true);
    notes_thread_ = std::thread([this] {
        std::string notes = fetch_patch_notes();
        post_to_ui([this, notes = std::move(notes)] {
            patch_notes_view->setHtml(qt_text(notes));
            notes_loading_.store(false);
        });
        if (window_closed()) {
            notes_loading_.store(false);
        }
    });
}

void PatcherApp::check_wiki_status() {
    wiki_thread_ = std::thread([this] {
        if (wiki_answers_ok(endpoints().wiki_status_url, [gate = gate_] { return !gate->is_open(); })) {
            post_to_ui([this] { wiki_button->setEnabled(true); });
        }
    });
}

void PatcherApp::check_for_update() {
    update_thread_ = std::thread([this] {
        try {
            const std::optional<std::string> latest =
                ::dorazo::check_for_update(current_version_, [gate = gate_] { return !gate->is_open(); });
            // Written before the post, so the posted step sees it.
            update_available_.store(latest.has_value());
            if (latest) {
                post_to_ui([this] { enable_update_button(); });
            }
        } catch (const std::exception& error) {
            logger().error("Error while checking for update: {}", error.what());
        }
    });
}

void PatcherApp::enable_update_button() {
    if (update_available_.load()) {
        update_button->setEnabled(true);
    }
}

// The re-check asks the server off the UI thread; the notice, the link and
// any error dialog come back to it, in the same order as before.
void PatcherApp::start_update_process() {
    if (update_press_active_.exchange(true)) {
        return;  // the last press is still waiting for the server
    }
    if (update_press_thread_.joinable()) {
        update_press_thread_.join();
    }
    update_press_thread_ = std::thread([this] {
        const auto report = [this](const std::string& error) {
            logger().error("Error during update: {}", error);
            post_to_ui([this, error] {
                QMessageBox::critical(&root_, QStringLiteral("Update"), qt_text("Update failed: " + error));
            });
        };
        try {
            if (::dorazo::check_for_update(current_version_, [gate = gate_] { return !gate->is_open(); })) {
                post_to_ui([this] {
                    try {
                        update_patcher_with_discord_link(&root_);
                    } catch (const std::exception& error) {
                        logger().error("Error during update: {}", error.what());
                        QMessageBox::critical(&root_, QStringLiteral("Update"),
                                              qt_text("Update failed: " + std::string(error.what())));
                    }
                    update_press_active_.store(false);
                });
                if (window_closed()) {
                    update_press_active_.store(false);
                }
                return;
            }
            logger().info("No update available.");
        } catch (const std::exception& error) {
            report(error.what());
        }
        update_press_active_.store(false);
    });
}

// ---------------------------------------------------------------- progress sink

void PatcherApp::post_to_ui(std::function<void()> step) {
    std::lock_guard guard(gate_->mutex);
    if (!gate_->open) {
        return;
    }
    // Hop to the UI thread; the step is dropped if the window closes first.
    QMetaObject::invokeMethod(
        context_.get(), [gate = gate_, step = std::move(step)] { if (gate->is_open()) step(); }, Qt::QueuedConnection);
}

void PatcherApp::run_on_ui_and_wait(const std::function<void()>& step) {
    if (on_ui_thread()) {
        // Cancel runs on the UI thread: queuing onto ourselves and waiting would never return.
        if (gate_->is_open()) {
            step();
        }
        return;
    }
    QObject* target = nullptr;
    {
        std::lock_guard guard(gate_->mutex);
        if (!gate_->open) {
            return;
        }
        ++gate_->waiting;  // the destructor lets the event loop run until this is back to 0
        target = context_.get();
    }
    // Run on the UI thread and wait for it there.
    QMetaObject::invokeMethod(
        target, [gate = gate_, &step] { if (gate->is_open()) step(); }, Qt::BlockingQueuedConnection);
    std::lock_guard guard(gate_->mutex);
    --gate_->waiting;
}

// Draws a changed widget now, at most about 60 times a second; in between the
// change is drawn with the next paint the event loop makes.
void PatcherApp::redraw(QWidget* widget) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_redraw_ >= std::chrono::milliseconds(16)) {
        last_redraw_ = now;
        widget->repaint();
    } else {
        widget->update();
    }
}

void PatcherApp::update_progress_message(const std::string& message) {
    post_to_ui([this, message] {
        progress_message_label->setText(qt_text(message));
        redraw(progress_message_label);
    });
}

void PatcherApp::update_progress_bar(double progress) {
    post_to_ui([this, progress] {
        const double shown = std::isfinite(progress) ? std::clamp(progress, -1e15, 1e15) : 0.0;
        progress_bar->setValue(static_cast<int>(std::lround(std::clamp(shown, 0.0, 100.0) * 100.0)));
        // The integer part, as 42.9 -> "42%".
        progress_label->setText(QString::number(static_cast<long long>(shown)) + u'%');
        redraw(progress_bar);
        redraw(progress_label);
    });
}

void PatcherApp::update_download_progress(std::size_t files_done, std::size_t files_total, std::uint64_t bytes_done) {
    post_to_ui([this, files_done, files_total, bytes_done] {
        const auto now = std::chrono::steady_clock::now();
        if (files_done == 0) {
            downloads_started_ = now;
        }
        const double seconds = std::chrono::duration<double>(now - downloads_started_).count();
        const QString details = qt_text(download_details(files_done, files_total, bytes_done, seconds));
        progress_bar->setToolTip(details);
        progress_bar->setAccessibleDescription(details);
    });
}

void PatcherApp::show_error(const std::string& title, const std::string& message) {
    run_on_ui_and_wait([this, &title, &message] { QMessageBox::critical(&root_, qt_text(title), qt_text(message)); });
}

void PatcherApp::enable_patch_button() {
    run_on_ui_and_wait([this] { patch_and_run_button->setEnabled(true); });
}

void PatcherApp::disable_patch_button() {
    run_on_ui_and_wait([this] { patch_and_run_button->setEnabled(false); });
}

void PatcherApp::enable_cancel_button() {
    run_on_ui_and_wait([this] { cancel_button->setEnabled(true); });
}

void PatcherApp::disable_cancel_button() {
    run_on_ui_and_wait([this] { cancel_button->setEnabled(false); });
}

}  // namespace dorazo
