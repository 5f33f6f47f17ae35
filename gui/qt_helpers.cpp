/*
 * Bridges plain C++ values and Qt. Text converts as UTF-8 both ways, and paths go through that
 * text and the platform's path conversions. A "WxH" geometry string becomes a QSize. It also shows
 * a modal error box with selectable text, and builds a post function that queues steps onto a
 * QObject's event loop.
 */
#include "gui/qt_helpers.h"

#include <charconv>
#include <utility>

#include <QMessageBox>
#include <QMetaObject>
#include <QObject>

#include "app/platform.h"

namespace dorazo {

QString qt_text(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

std::string std_text(const QString& text) { return text.toUtf8().toStdString(); }

std::filesystem::path path_of(const QString& text) { return to_fs_path(std_text(text)); }

QString qt_path(const std::filesystem::path& path) { return qt_text(from_fs_path(path)); }

QSize window_size(std::string_view geometry) {
    int width = 0;
    int height = 0;
    const auto x = geometry.find('x');
    // For "580x740", this reads "580" before the 'x' and the next line reads "740" after it; a
    // side that fails to parse stays 0, because from_chars leaves the value untouched on failure.
    std::from_chars(geometry.data(), geometry.data() + x, width);
    std::from_chars(geometry.data() + x + 1, geometry.data() + geometry.size(), height);
    return {width, height};
}

void show_copyable_error(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox box(QMessageBox::Critical, title, text, QMessageBox::Ok, parent);
    box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box.exec();
}

UiDispatcher::PostToLoop event_loop_of(QObject& context) {
    return [&context](UiDispatcher::Step step) {
        // The queued connection makes the step run later from the event loop, even when posted
        // from the context's own thread.
        QMetaObject::invokeMethod(&context, std::move(step), Qt::QueuedConnection);
    };
}

}  // namespace dorazo
