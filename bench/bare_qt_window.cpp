// The smallest Qt Widgets program: a QMainWindow holding one QLabel. Built in
// the same build as the patcher with the same flags, it is the peer that
// bench/window_first_frame.sh times the patcher's first frame against.
#include <QApplication>
#include <QLabel>
#include <QMainWindow>

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Bare Qt window"));
    window.setCentralWidget(new QLabel(QStringLiteral("Dorazo Patcher")));
    window.resize(580, 740);
    window.show();
    return QApplication::exec();
}
