#pragma once
// What the window tests share: waiting on the event loop, answering modal
// boxes, and catching the addresses handed to the desktop.

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include <QMessageBox>
#include <QObject>
#include <QTest>
#include <QTimer>
#include <QUrl>

namespace dorazo::test {

// Lets the event loop run until `condition` holds; false after `limit`. (The
// QTRY_ macros report to QtTest, not to GoogleTest, so they are not used here.)
template <typename Condition>
[[nodiscard]] bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        QTest::qWait(5);
    }
    return true;
}

// Handles every modal window that opens while it lives: message boxes are
// recorded and closed with their OK button; other dialogs go to `on_dialog`.
class ModalCloser {
public:
    struct Box {
        std::string title;
        std::string text;
        QMessageBox::Icon icon;
        bool only_ok;
        bool selectable;  // the player can select (and copy) the text
    };

    explicit ModalCloser(std::function<void(QWidget*)> on_dialog = {});

    [[nodiscard]] const std::vector<Box>& boxes() const { return boxes_; }

private:
    void poll();

    QTimer timer_;
    std::function<void(QWidget*)> on_dialog_;
    std::vector<Box> boxes_;
};

// Receives the addresses the program hands to the desktop, instead of a
// browser (a URL handler's slot).
class OpenedUrls : public QObject {
    Q_OBJECT
public:
    std::vector<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened.push_back(url); }
};

}  // namespace dorazo::test
