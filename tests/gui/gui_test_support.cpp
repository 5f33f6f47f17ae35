/*
 * ModalCloser polls every 5 ms for the application's active modal widget. It records a message box
 * as a Box and presses its OK button, and hands any other modal widget to the callback given at
 * construction. The timer fires only while an event loop runs, such as the one inside a box's
 * exec().
 */
#include "tests/gui/gui_test_support.h"

#include <utility>

#include <QApplication>
#include <QPushButton>

namespace dorazo::test {

ModalCloser::ModalCloser(std::function<void(QWidget*)> on_dialog) : on_dialog_(std::move(on_dialog)) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start(5);
}

void ModalCloser::poll() {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr) {
        return;
    }
    if (auto* box = qobject_cast<QMessageBox*>(modal)) {
        boxes_.push_back({box->windowTitle().toStdString(), box->text().toStdString(), box->icon(),
                          box->standardButtons() == QMessageBox::Ok,
                          (box->textInteractionFlags() & Qt::TextSelectableByMouse) != 0});
        box->button(QMessageBox::Ok)->click();
    } else if (on_dialog_) {
        on_dialog_(modal);
    }
}

}  // namespace dorazo::test
