// The main window's layout: the logo, the fields, the switches, the buttons,
// the progress area and the patch notes, in their grid cells.
#include "gui/gui.h"

#include <algorithm>
#include <initializer_list>
#include <utility>
#include <vector>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QByteArray>
#include <QCheckBox>
#include <QEvent>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QRegularExpressionValidator>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QWindow>
#include <QSizePolicy>
#include <QTextBrowser>
#include <QTextDocument>

#include "app/constants.h"
#include "app/log.h"
#include "client/desktop.h"
#include "gui/images.h"
#include "gui/qt_helpers.h"
#include "gui/window_constants.h"
#include "patcher/patcher.h"

namespace dorazo {

namespace {

// An event filter that hands every event of the objects it watches to a function.
class EventHook : public QObject {
public:
    EventHook(QObject* parent, std::function<bool(QObject*, QEvent*)> handler)
        : QObject(parent), handler_(std::move(handler)) {}

    bool eventFilter(QObject* watched, QEvent* event) override { return handler_(watched, event); }

private:
    std::function<bool(QObject*, QEvent*)> handler_;
};

// The patch-notes area asks for 80 characters by 10 lines and grows with its
// cell; on a small screen it gives up height first, down to four lines.
// It shows the feed's markup but loads nothing the markup names: every image
// is an empty one and every other resource empty text, so no file, device or
// network share is ever read (left to Qt, an image source is loaded straight
// from the disk). Links are not followed inside it: a click is reported and
// the window decides. It is one Tab stop however many links it holds (Tab
// leaves it), and draws a highlighted frame while it has the focus.
class PatchNotesView : public QTextBrowser {
public:
    explicit PatchNotesView(QWidget* parent = nullptr) : QTextBrowser(parent) {
        // Links answer the mouse only: taken by the keyboard, each would be a Tab stop.
        setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse);
        setTabChangesFocus(true);
        setFocusPolicy(Qt::StrongFocus);
    }

    QVariant loadResource(int type, const QUrl& /*name*/) override {
        if (type == QTextDocument::ImageResource) {
            QImage blank(1, 1, QImage::Format_ARGB32);
            blank.fill(Qt::transparent);
            return blank;
        }
        return QString();
    }

    QSize sizeHint() const override { return {text_width(80), text_height(10)}; }
    QSize minimumSizeHint() const override { return {text_width(20), text_height(4)}; }

protected:
    bool event(QEvent* event) override {
        const bool handled = QTextBrowser::event(event);
        if (event->type() == QEvent::Paint && hasFocus()) {
            // Over the frame, which the viewport leaves free.
            QPainter painter(this);
            QPen pen(palette().color(QPalette::Highlight));
            pen.setWidth(2);
            painter.setPen(pen);
            painter.drawRect(rect().adjusted(1, 1, -1, -1));
        }
        if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
            update();
        }
        return handled;
    }

private:
    [[nodiscard]] int text_width(int characters) const {
        const QFontMetrics metrics(font());
        return metrics.averageCharWidth() * characters + verticalScrollBar()->sizeHint().width() + 2 * frameWidth() +
               2 * static_cast<int>(document()->documentMargin());
    }
    [[nodiscard]] int text_height(int lines) const {
        const QFontMetrics metrics(font());
        return metrics.lineSpacing() * lines + 2 * frameWidth() + 2 * static_cast<int>(document()->documentMargin());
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

}  // namespace

int fitted_window_height(int designed, int available) { return available > 0 ? std::min(designed, available) : designed; }

int fitted_logo_height(int full, int least, int needed, int available) {
    return std::clamp(full - std::max(0, needed - available), std::min(least, full), full);
}

void PatcherApp::show_logo_at(int height) {
    logo_label->setFixedSize(LOGO_WIDTH * height / LOGO_HEIGHT, height);
    // The sizes the grid asks for next are the new ones, not those cached
    // until the next layout pass.
    if (QWidget* cell = logo_label->parentWidget(); cell != nullptr && cell->layout() != nullptr) {
        cell->layout()->invalidate();
        cell->updateGeometry();
    }
    if (grid_ != nullptr) {
        grid_->invalidate();
    }
}

void PatcherApp::follow_progress() {
    // The last row first, then the first: where the window is too low for
    // both, the message and the bar are the ones seen.
    scroll_area_->ensureWidgetVisible(download_detail_row_, 0, 0);
    scroll_area_->ensureWidgetVisible(progress_message_row_, 0, 0);
}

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

// The window from top to bottom: each row, or group of rows, in its own
// function.
void PatcherApp::create_widgets() {
    create_window_frame();
    create_logo_row();
    create_directory_rows();
    create_switch_rows();
    create_split_row();
    create_fresh_start_row();
    create_progress_message_row();
    create_progress_bar_row();
    create_download_detail_row();
    align_button_column();
    create_patch_notes_row();
    name_buttons_for_screen_readers();
    set_tab_order();
}

// The fixed size, the icons and the grid the rows go in.
void PatcherApp::create_window_frame() {
    const QStringList size = qt_text(WINDOW_GEOMETRY).split(u'x');
    root_.resize(size.at(0).toInt(), size.at(1).toInt());
    root_.setFixedSize(root_.size());

    logo_image_ = decode_png(Images::IMG1_BASE64);
    icon_image_ = decode_png(Images::IMG2_BASE64);
    // The default icon of this and every later window (the copy-character dialog included).
    QApplication::setWindowIcon(QIcon(icon_image_));
    root_.setWindowIcon(QIcon(icon_image_));

    // The controls scroll where even they do not fit the screen (a 1080p
    // screen at 200 %); everywhere else the scroll area is not seen.
    scroll_area_ = new QScrollArea;
    scroll_area_->setFrameShape(QFrame::NoFrame);
    scroll_area_->setWidgetResizable(true);
    scroll_area_->setFocusPolicy(Qt::NoFocus);
    scroll_area_->setBackgroundRole(QPalette::Window);
    auto* central = new QWidget;
    scroll_area_->setWidget(central);
    root_.setCentralWidget(scroll_area_);
    grid_ = new QGridLayout(central);
    grid_->setContentsMargins(0, 0, 0, 0);
    grid_->setSpacing(0);
    for (const auto& [column, stretch] : {std::pair{0, 3}, {1, 1}, {2, 1}, {3, 1}, {4, 0}}) {
        grid_->setColumnStretch(column, stretch);
    }
    grid_->setRowStretch(0, 1);
    grid_->setRowStretch(1, 1);
}

// Row 0: the logo; a press of the primary button on it counts towards the hail.
void PatcherApp::create_logo_row() {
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
    // Drawn to the label's size: a small screen at a large scale shrinks it.
    logo_label->setScaledContents(true);
    show_logo_at(LOGO_HEIGHT);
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
}

// Rows 1 to 3: the directory's labels, its field and Browse..., then the patch button.
void PatcherApp::create_directory_rows() {
    place(new QLabel(QStringLiteral("Game Directory:")), 1, 1, 1, Qt::AlignLeft | Qt::AlignVCenter,
          QMargins(10, 5, 10, 5));
    auto* directory_label = new QLabel(QStringLiteral("Everquest &Directory:"));
    place(directory_label, 2, 0, 4, Qt::AlignLeft | Qt::AlignVCenter, QMargins(10, 0, 10, 0));

    // Row 3: the directory field and Browse..., then the patch button.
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
    patch_and_run_button =
        create_button("&" + std::string(BUTTON_TEXT_PATCH_AND_RUN), [this] { start_patching_process(); }, 3, 4);
}

// Rows 4 to 7: the switches, each with a button beside it.
void PatcherApp::create_switch_rows() {
    // Mnemonics (Alt+letter) are unique across the window: P B D R A S E L M H C X V O W F I U.
    create_checkbutton("&Run After Patch", run_after_patch_var_, 4, 0);
    cancel_button = create_button("&Cancel", [this] { cancel(); }, 4, 4);
    create_checkbutton("Repatch &All", repatch_all_var_, 5, 0);
    exit_button = create_button("E&xit", [this] { exit_action(patcher_); }, 5, 4);
    create_checkbutton("Enable &Sound", enable_sound_var_, 6, 0);
    view_log_button = create_button("&View Log", [this] { open_log(); }, 6, 4);
    create_checkbutton("Use &EQEmu for Login Server", use_eqemu_var_, 7, 0);
    copy_char_button = create_button("C&opy Character", [this] { copy_char(); }, 7, 4);
}

// Row 8: the split switch, the size field (digits only) and "MB".
void PatcherApp::create_split_row() {
    auto* group = new QWidget;
    auto* box = new QHBoxLayout(group);
    box->setContentsMargins(0, 0, 0, 0);
    box->setSpacing(0);
    QCheckBox* split =
        make_switch("Sp&lit Log Files When They Reach:", auto_split_var_, [this] { on_checkbox_toggle(); });
    archive_size_entry = new QLineEdit(qt_text(initial_split_size_));
    // Five digits, and never less than the style's frame and margins need.
    archive_size_entry->setFixedWidth(std::max(chars(5) + 8, archive_size_entry->minimumSizeHint().width()));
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
    website_button = create_button("&Website", [this] { open_url(patcher_.endpoints.website_url); }, 8, 4);
}

// Row 9: "Fresh Start", hidden until the 20th logo click, its place kept meanwhile.
void PatcherApp::create_fresh_start_row() {
    fresh_start_toggle = make_switch("Fres&h Start", first_use_var_, [this] { on_fresh_start_toggle(); });
    fresh_start_toggle->setToolTip(
        "The next run checks the client against the reference table and reads every byte of every listed "
        "file, trusting no digest remembered from earlier runs. Other runs read only the files that changed "
        "since they were last read, with Repatch All on or off.");
    auto* cell = new QWidget;
    auto* box = new QHBoxLayout(cell);
    box->setContentsMargins(10, 5, 10, 5);
    box->addWidget(fresh_start_toggle);
    QSizePolicy policy = fresh_start_toggle->sizePolicy();
    policy.setRetainSizeWhenHidden(true);
    fresh_start_toggle->setSizePolicy(policy);
    fresh_start_toggle->hide();
    grid_->addWidget(cell, 9, 0, 1, 1, Qt::AlignLeft | Qt::AlignVCenter);
    forums_button = create_button("&Forums", [this] { open_url(patcher_.endpoints.forums_url); }, 9, 4);
}

// Row 10: "Patcher Progress:" and the message label. The group takes the
// row's empty columns too, so that every message of a run shows whole; a
// longer one is cut at the group's edge instead of widening the grid.
void PatcherApp::create_progress_message_row() {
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
    progress_message_row_ = group;
    wiki_button = create_button("W&iki", [this] { open_url(patcher_.endpoints.wiki_url); }, 10, 4, false);
}

// Row 11: the bar (300 pixels, 0 to 100) and the percentage label. The bar
// counts in hundredths so that 99.99 shows all but full.
void PatcherApp::create_progress_bar_row() {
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
    update_button = create_button("&Update", [this] { start_update_process(); }, 11, 4, false);
}

// Row 12: what the downloads have come to, under the bar while they run.
// One line is always kept for it, so that nothing moves when it fills;
// a longer text is cut at the row's edge instead of widening the window.
void PatcherApp::create_download_detail_row() {
    auto* group = new QWidget;
    auto* box = new QHBoxLayout(group);
    box->setContentsMargins(10, 0, 10, 5);
    box->setSpacing(0);
    download_detail_label = new QLabel;
    download_detail_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    download_detail_label->setFixedHeight(download_detail_label->fontMetrics().height());
    download_detail_label->setAccessibleName(QStringLiteral("Download progress"));
    box->addWidget(download_detail_label, 1);
    grid_->addWidget(group, 12, 0, 1, 4);
    download_detail_row_ = group;
    details_timer_ = new QTimer(context_.get());
    details_timer_->setSingleShot(true);
    QObject::connect(details_timer_, &QTimer::timeout, context_.get(), [this] { show_pending_details(); });
}

// The site buttons read as one column: each as wide as the widest.
void PatcherApp::align_button_column() {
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

// Row 13: the patch notes, filled in when the feed has been read.
void PatcherApp::create_patch_notes_row() {
    patch_notes_view = new PatchNotesView;
    patch_notes_view->setOpenLinks(false);
    patch_notes_view->setOpenExternalLinks(false);
    patch_notes_view->document()->setDocumentMargin(10);
    patch_notes_view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    patch_notes_view->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    patch_notes_view->setAccessibleName(QStringLiteral("Patch notes"));
    patch_notes_view->setAccessibleDescription(QStringLiteral("The latest patch notes from the forum"));
    QObject::connect(patch_notes_view, &QTextBrowser::anchorClicked, context_.get(),
                     [this](const QUrl& url) { open_patch_notes_link(url); });
    place(patch_notes_view, 13, 0, 5, {}, QMargins(0, 5, 0, 5));
}

// Screen readers call each button by its text without the mnemonic mark.
void PatcherApp::name_buttons_for_screen_readers() {
    for (QPushButton* button : {patch_and_run_button, cancel_button, exit_button, view_log_button, copy_char_button,
                                website_button, forums_button, wiki_button, update_button, browse_button}) {
        button->setAccessibleName(button->text().remove(u'&'));
    }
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

// The window and its frame wholly on the screen it is on. On a screen less tall
// than the window (a 1080p screen at 150 %) the window takes the height the
// screen offers and the notes area gives up the rest; where even the controls
// do not fit (200 %), they scroll, and the window widens by the scroll bar; a
// font wider than the layout's widens it as far as the controls need, within
// the screen. Before the window is shown it is centred on the screen; after, it
// is only moved where its frame would stick out. The frame is the one the
// platform reports: known at creation on Windows, once the window manager has
// framed the window elsewhere (fit_to_screen runs again then).
void PatcherApp::fit_to_screen() {
    (void)root_.winId();  // the platform's window, and with it the frame it knows of
    const QScreen* screen = root_.screen() != nullptr ? root_.screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        return;
    }
    const QRect area = screen->availableGeometry();
    const QMargins frame = root_.windowHandle() != nullptr ? root_.windowHandle()->frameMargins() : QMargins();
    fitted_frame_ = frame;
    const QSize room(area.width() - frame.left() - frame.right(), area.height() - frame.top() - frame.bottom());
    const QSize designed = window_size(WINDOW_GEOMETRY);
    const int height = fitted_window_height(designed.height(), room.height());
    // Where the controls do not fit the height, the logo gives way before
    // they scroll (the notes already stand at their least); a strip of it
    // stays, to be clicked.
    show_logo_at(LOGO_HEIGHT);
    const int full_height = scroll_area_->widget()->minimumSizeHint().height();
    show_logo_at(fitted_logo_height(LOGO_HEIGHT, LEAST_LOGO_HEIGHT, full_height, height));
    const QSize needed = scroll_area_->widget()->minimumSizeHint();
    // A wider interface font than the one the layout was drawn with (Tahoma
    // or Segoe UI on Windows) widens the window to what its controls need.
    int width = std::max(designed.width(), needed.width());
    if (needed.height() > height) {
        width += scroll_area_->verticalScrollBar()->sizeHint().width();
    }
    width = std::max(1, std::min(width, room.width()));
    root_.setFixedSize(width, height);

    const QSize outer(width + frame.left() + frame.right(), height + frame.top() + frame.bottom());
    if (!root_.isVisible()) {
        root_.move(area.x() + (area.width() - outer.width()) / 2, area.y() + (area.height() - outer.height()) / 2);
        return;
    }
    const QPoint at = root_.frameGeometry().topLeft();
    const QPoint inside(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() + 1 - outer.width())),
                        std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() + 1 - outer.height())));
    if (inside != at) {
        root_.move(inside);
    }
}

}  // namespace dorazo
