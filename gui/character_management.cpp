#include "gui/character_management.h"

#include <algorithm>
#include <filesystem>
#include <vector>

#include <QColor>
#include <QFont>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLayout>
#include <QLabel>
#include <QListWidget>
#include <QPalette>
#include <QPushButton>
#include <QScrollBar>

#include "app/files.h"
#include "app/log.h"
#include "app/platform.h"
#include "gui/qt_helpers.h"
#include "gui/window_constants.h"


namespace dorazo {

namespace fs = std::filesystem;

namespace {

// Every occurrence of `part` taken out of `text`, left to right.
std::string without_all(std::string_view text, std::string_view part) {
    std::string result;
    std::size_t start = 0;
    for (auto found = text.find(part); found != std::string_view::npos; found = text.find(part, start)) {
        result.append(text.substr(start, found - start));
        start = found + part.size();
    }
    result.append(text.substr(start));
    return result;
}

}  // namespace

std::pair<bool, std::string> copy_character_profile(const std::string& selected_char, const std::string& new_char_name,
                                                    const fs::path& everquest_dir, std::string_view ini_suffix) {
    try {
        const std::string suffix(ini_suffix);
        const fs::path source_ui = everquest_dir / to_fs_path("UI_" + selected_char + suffix);
        const fs::path source_char = everquest_dir / to_fs_path(selected_char + suffix);
        const fs::path destination_ui = everquest_dir / to_fs_path("UI_" + new_char_name + suffix);
        const fs::path destination_char = everquest_dir / to_fs_path(new_char_name + suffix);

        logger().debug("Source UI file: {}", from_fs_path(source_ui));
        logger().debug("Source character file: {}", from_fs_path(source_char));
        logger().debug("Destination UI file: {}", from_fs_path(destination_ui));
        logger().debug("Destination character file: {}", from_fs_path(destination_char));

        if (selected_char == new_char_name) {
            logger().error("Source and destination character names are the same: {}", selected_char);
            return {false, "Source and destination characters cannot be the same."};
        }
        if (!exists_quietly(source_ui)) {
            logger().error("Source UI file does not exist: {}", from_fs_path(source_ui));
            return {false, "Source UI file does not exist"};
        }
        if (!exists_quietly(source_char)) {
            logger().error("Source character file does not exist: {}", from_fs_path(source_char));
            return {false, "Source character does not exist."};
        }

        // A first copy that succeeded stays when the second one fails.
        copy_file_with_metadata(source_ui, destination_ui);
        copy_file_with_metadata(source_char, destination_char);

        logger().info("Copied character profile from {} to {}.", selected_char, new_char_name);
        return {true, "Updated " + new_char_name + "."};
    } catch (const std::exception& error) {
        logger().error("Failed to copy character profile: {}", error.what());
        return {false, std::string("Failed to copy ") + error.what()};
    }
}

CopyCharWindow::CopyCharWindow(QWidget* parent, fs::path everquest_dir)
    : QDialog(parent), everquest_dir_(std::move(everquest_dir)) {
    setWindowTitle(qt_text(WINDOW_TITLE));
    setAttribute(Qt::WA_DeleteOnClose);
    QPalette background = palette();
    background.setColor(QPalette::Window, QColor(qt_text(DEFAULT_BG_COLOR)));
    setPalette(background);
    setAutoFillBackground(true);
    if (parent != nullptr) {
        setWindowIcon(parent->window()->windowIcon());
    }
    create_widgets();
    fit_size();
}

// The designed 450 x 280, or what the controls need where that is more (a
// font wider than the design's, a status wrapped to more lines): a scroll
// bar or a status cut off tells the player nothing.
void CopyCharWindow::fit_size() {
    if (layout() == nullptr || status_label_->parentWidget() == nullptr) {
        return;  // still being built
    }
    layout()->activate();
    const QSize designed = window_size(CHAR_WINDOW_GEOMETRY);
    const int width = std::max(designed.width(), layout()->totalMinimumSize().width());
    const int height = std::max(designed.height(), layout()->hasHeightForWidth()
                                                       ? layout()->totalHeightForWidth(width)
                                                       : layout()->totalMinimumSize().height());
    setFixedSize(width, height);
}

void CopyCharWindow::create_widgets() {
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 0);
    grid->setColumnStretch(2, 1);
    grid->setColumnStretch(3, 0);
    // No row takes the window's spare height: it stays below the last row.
    grid->setRowStretch(4, 1);

    // Cell padding: each control sits in a cell of its own with the margins around it.
    const auto place = [grid](QWidget* widget, int row, int column, int column_span, Qt::Alignment alignment,
                              QMargins margins) {
        auto* cell = new QWidget;
        auto* cell_layout = new QHBoxLayout(cell);
        cell_layout->setContentsMargins(margins);
        cell_layout->setSpacing(0);
        if (alignment == Qt::AlignLeft) {
            // A stretch after it, not the alignment: a box offers an aligned
            // item its whole width when it asks for the item's height at a
            // width, so a wrapping label of fixed width would be measured one
            // line short wherever the text wraps at its own width only.
            cell_layout->addWidget(widget);
            cell_layout->addStretch(1);
        } else {
            cell_layout->addWidget(widget, 0, alignment);
        }
        grid->addWidget(cell, row, column, 1, column_span);
    };
    const int zero_width = fontMetrics().horizontalAdvance(QLatin1Char('0'));
    // Made first: filling the lists may already report an unreadable directory in it.
    status_label_ = new QLabel;
    update_status("", "green");

    auto* instructions = new QLabel(QStringLiteral("Copy an existing character profile from a source character to a "
                                                   "target character. Create new characters in-game first."));
    instructions->setFont(QFont(QStringLiteral("Helvetica"), 10));
    instructions->setWordWrap(true);
    instructions->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    instructions->setFixedWidth(400);
    place(instructions, 0, 0, 4, Qt::AlignHCenter, QMargins(10, 10, 10, 5));

    place(new QLabel(QStringLiteral("Source Character:")), 1, 0, 1, Qt::AlignLeft, QMargins(10, 5, 10, 5));
    place(new QLabel(QStringLiteral("Target Character:")), 1, 2, 1, Qt::AlignLeft, QMargins(10, 5, 10, 5));

    // Each list has a scroll bar of its own in the next column, linked both ways.
    const auto make_list = [&](int column, QMargins margins) {
        auto* list = new QListWidget;
        list->setSelectionMode(QAbstractItemView::SingleSelection);
        list->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        const int frame = 2 * list->frameWidth();
        list->setMinimumWidth(20 * zero_width + frame);
        list->setFixedHeight(8 * list->fontMetrics().height() + frame);
        place(list, 2, column, 1, {}, margins);

        auto* bar = new QScrollBar(Qt::Vertical);
        QScrollBar* inner = list->verticalScrollBar();
        connect(inner, &QScrollBar::rangeChanged, bar, [bar, inner](int minimum, int maximum) {
            bar->setRange(minimum, maximum);
            bar->setPageStep(inner->pageStep());
        });
        connect(inner, &QScrollBar::valueChanged, bar, &QScrollBar::setValue);
        connect(bar, &QScrollBar::valueChanged, inner, &QScrollBar::setValue);
        bar->setRange(inner->minimum(), inner->maximum());
        bar->setFixedHeight(list->height());
        // The last bar keeps the dialog's 10-pixel edge, as the first list does.
        place(bar, 2, column + 1, 1, {}, QMargins(0, 5, column == 2 ? 10 : 0, 5));
        return list;
    };
    source_listbox_ = make_list(0, QMargins(10, 5, 0, 5));
    populate_char_list(source_listbox_);
    target_listbox_ = make_list(2, QMargins(0, 5, 10, 5));
    populate_char_list(target_listbox_);

    // The status label keeps its width; a longer message wraps onto more
    // lines, and the dialog grows to show them.
    status_label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    status_label_->setWordWrap(true);
    status_label_->setFixedWidth(24 * zero_width);
    place(status_label_, 3, 0, 2, Qt::AlignLeft, QMargins(10, 5, 10, 10));

    auto* buttons = new QWidget;
    auto* button_layout = new QHBoxLayout(buttons);
    button_layout->setContentsMargins(0, 0, 0, 0);
    button_layout->setSpacing(10);  // 5 on each side of each button
    auto* copy_button = new QPushButton(qt_text(BUTTON_TEXT_COPY_CHAR));
    auto* close_button = new QPushButton(QStringLiteral("Close"));
    for (QPushButton* button : {copy_button, close_button}) {
        button->setAutoDefault(false);
        button->setFixedWidth(10 * zero_width + 16);
        button_layout->addWidget(button);
    }
    connect(copy_button, &QPushButton::clicked, this, &CopyCharWindow::copy_character);
    connect(close_button, &QPushButton::clicked, this, &QDialog::close);
    place(buttons, 3, 2, 2, Qt::AlignRight, QMargins(10 + 5, 5, 10 + 5, 10));
}

void CopyCharWindow::populate_char_list(QListWidget* listbox) {
    listbox->clear();
    std::vector<std::string> names;
    try {
        // Directory-listing order, not sorted; names are matched case-sensitively.
        for (const fs::directory_entry& entry : fs::directory_iterator(everquest_dir_)) {
            const std::string name = from_fs_path(entry.path().filename());
            if (name.ends_with(INI_SUFFIX) && !name.starts_with("UI_")) {
                names.push_back(without_all(name, INI_SUFFIX));
            }
        }
    } catch (const std::exception& error) {
        logger().error("Failed to list the characters in {}: {}", from_fs_path(everquest_dir_), error.what());
        update_status("Unable to read the game directory.", "red");
        return;
    }
    for (const std::string& name : names) {
        listbox->addItem(QString::fromStdString(name));
    }
}

void CopyCharWindow::copy_character() {
    const QList<QListWidgetItem*> sources = source_listbox_->selectedItems();
    if (sources.isEmpty()) {
        update_status("Please select a source character.", "red");
        return;
    }
    const std::string source = sources.front()->text().toStdString();
    const QList<QListWidgetItem*> targets = target_listbox_->selectedItems();
    if (targets.isEmpty()) {
        update_status("Please select a target character.", "red");
        return;
    }
    const std::string target = targets.front()->text().toStdString();

    const auto [copied, message] =
        copy_character_profile(source, target, everquest_dir_);
    if (copied) {
        update_status(message, "green");
        populate_char_list(target_listbox_);
    } else {
        update_status(message, "red");
    }
}

void CopyCharWindow::update_status(const std::string& message, const std::string& color) {
    status_label_->setText(QString::fromStdString(message));
    // The label shows 24 characters; the whole text stays within reach of the
    // mouse and of a screen reader, so a player can read why a copy failed.
    status_label_->setToolTip(QString::fromStdString(message));
    status_label_->setAccessibleDescription(QString::fromStdString(message));
    QPalette text_colour = status_label_->palette();
    text_colour.setColor(QPalette::WindowText, QColor(QString::fromStdString(color)));
    status_label_->setPalette(text_colour);
    fit_size();
}

}  // namespace dorazo
