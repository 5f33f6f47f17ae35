// GoogleTest main for the window tests: one QApplication for the whole binary
// (QT_QPA_PLATFORM=offscreen comes from CTest's environment).
#include <QApplication>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    QByteArray platform = qgetenv("QT_QPA_PLATFORM").isEmpty() ? QByteArray("offscreen") : qgetenv("QT_QPA_PLATFORM");
    // The offscreen screen is 800x600 unless told otherwise, less tall than the
    // window: give it a 1080p screen, as most players have.
    QFile screens(QDir::temp().filePath(QStringLiteral("dorazo-gui-tests-screen-%1.json").arg(QCoreApplication::applicationPid())));
    if (platform == "offscreen" && screens.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        screens.write(R"({"screens": [{"name": "test", "x": 0, "y": 0, "width": 1920, "height": 1080,)"
                      R"( "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1}]})");
        screens.close();
        platform += ":configfile=" + screens.fileName().toUtf8();
    }
    qputenv("QT_QPA_PLATFORM", platform);
    // Qt's own directory chooser, which a test can answer, also where the
    // platform has a native one (Windows).
    QApplication::setAttribute(Qt::AA_DontUseNativeDialogs);
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    screens.remove();
    return status;
}
