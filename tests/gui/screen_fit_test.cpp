// The main window and the copy-character dialog on the screen they are shown
// on: the whole frame inside the screen's available area and no control cut
// off or squeezed. CTest runs these on the offscreen 1080p screen and, through
// screen_fit.sh, on an X server of each size a player has, at each scale
// (QT_SCALE_FACTOR); DORAZO_SCREENSHOT_DIR, when set, receives a picture of
// the screen for each.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QAbstractButton>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QDir>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPixmap>
#include <QProgressBar>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>
#include <QTextBrowser>

#include <gtest/gtest.h>

#include "app/endpoints.h"
#include "app/settings.h"
#include "gui/character_management.h"
#include "gui/gui.h"
#include "gui/window_constants.h"
#include "patcher/patcher.h"
#include "tests/gui/gui_test_support.h"
#include "tests/support/test_support.h"

namespace dorazo::test {
namespace {

using namespace std::chrono_literals;

std::string describe(const QWidget* widget) {
    std::string text = widget->metaObject()->className();
    const QString shown = widget->property("text").toString();
    if (!shown.isEmpty()) {
        text += " \"" + shown.toStdString() + "\"";
    }
    if (!widget->accessibleName().isEmpty()) {
        text += " (" + widget->accessibleName().toStdString() + ")";
    }
    return text;
}

std::string describe(const QRect& rect) {
    return std::to_string(rect.width()) + "x" + std::to_string(rect.height()) + "+" + std::to_string(rect.x()) + "+" +
           std::to_string(rect.y());
}

bool is_control(const QWidget* widget) {
    return widget->inherits("QAbstractButton") || widget->inherits("QLineEdit") || widget->inherits("QLabel") ||
           widget->inherits("QProgressBar") || widget->inherits("QAbstractScrollArea") || widget->inherits("QScrollBar");
}

// What keeps a control from being seen whole: a smaller size than it needs,
// or an ancestor that cuts it (a scroll area's content is seen by scrolling,
// so there the scroll bar must reach the whole content).
std::vector<std::string> clipped_controls(QWidget* window) {
    std::vector<std::string> problems;
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        if (!widget->isVisibleTo(window) || !is_control(widget)) {
            continue;
        }
        QSize needed = widget->minimumSizeHint().expandedTo(widget->minimumSize());
        const auto* progress = qobject_cast<const QProgressBar*>(widget);
        if (progress != nullptr && !progress->isTextVisible()) {
            // A bar without its text is drawn whole at any width (the Windows
            // style's wider hint is only a preference).
            needed.setWidth(0);
        }
        if (const auto* bar = qobject_cast<const QScrollBar*>(widget)) {
            // A scroll bar narrower than the style draws it is cut, whatever its minimum.
            needed = bar->orientation() == Qt::Vertical ? QSize(bar->sizeHint().width(), needed.height())
                                                        : QSize(needed.width(), bar->sizeHint().height());
        }
        const auto* label = qobject_cast<const QLabel*>(widget);
        if (label != nullptr && label->hasScaledContents()) {
            needed = QSize();  // a picture drawn to the label's size is whole at any size (the logo)
        }
        if (label != nullptr && label->wordWrap()) {
            if (label->heightForWidth(label->width()) > label->height()) {
                problems.push_back(describe(widget) + " wraps to more lines than it has room for");
            }
        } else if (widget->sizePolicy().horizontalPolicy() != QSizePolicy::Ignored &&
                   (widget->width() < needed.width() || widget->height() < needed.height())) {
            problems.push_back(describe(widget) + " is " + std::to_string(widget->width()) + "x" +
                               std::to_string(widget->height()) + " but needs " + std::to_string(needed.width()) + "x" +
                               std::to_string(needed.height()));
        }
        if (label != nullptr && !label->wordWrap() && !label->text().isEmpty() && label->pixmap().isNull()) {
            const int advance = label->fontMetrics().horizontalAdvance(label->text().remove(u'&'));
            if (advance > label->contentsRect().width()) {
                problems.push_back(describe(widget) + " shows " + std::to_string(label->contentsRect().width()) +
                                   " of its text's " + std::to_string(advance) + " pixels");
            }
        }
        QRect rect = widget->rect();
        const QWidget* child = widget;
        for (const QWidget* parent = widget->parentWidget(); parent != nullptr && child != window;
             child = parent, parent = parent->parentWidget()) {
            rect.translate(child->pos());
            if (const auto* area = qobject_cast<const QScrollArea*>(parent->parentWidget());
                area != nullptr && area->viewport() == parent && area->widget() == child) {
                // Seen by scrolling: each scroll bar reaches the content's far edge.
                if (child->height() > parent->height() &&
                    (!area->verticalScrollBar()->isVisible() ||
                     area->verticalScrollBar()->maximum() < child->height() - parent->height())) {
                    problems.push_back(describe(widget) + " lies below the window with no way to scroll to it");
                }
                if (child->width() > parent->width() &&
                    (!area->horizontalScrollBar()->isVisible() ||
                     area->horizontalScrollBar()->maximum() < child->width() - parent->width())) {
                    problems.push_back(describe(widget) + " lies right of the window with no way to scroll to it");
                }
                rect = parent->rect();  // reached by scrolling: as far as the window goes, within the viewport
                continue;
            }
            if (!parent->rect().contains(rect)) {
                problems.push_back(describe(widget) + " at " + describe(rect) + " is cut by " + describe(parent) +
                                   " of " + std::to_string(parent->width()) + "x" + std::to_string(parent->height()));
                break;
            }
        }
    }
    return problems;
}

// The picture a player would see: the whole screen, the window on it.
void save_screenshot(QWidget* window, const QString& name) {
    const QString folder = qEnvironmentVariable("DORAZO_SCREENSHOT_DIR");
    if (folder.isEmpty()) {
        return;
    }
    QDir().mkpath(folder);
    QScreen* screen = window->screen();
    QPixmap picture = screen->grabWindow(0);
    if (picture.isNull() || QGuiApplication::platformName() == u"offscreen") {
        picture = window->grab();
    }
    const QString scale = qEnvironmentVariable("QT_SCALE_FACTOR", QStringLiteral("1"));
    const QSize physical = screen->size() * screen->devicePixelRatio();
    const QString file = QStringLiteral("%1/%2-%3x%4-at-%5.png")
                             .arg(folder, name)
                             .arg(physical.width())
                             .arg(physical.height())
                             .arg(static_cast<int>(scale.toDouble() * 100 + 0.5));
    ASSERT_TRUE(picture.save(file)) << file.toStdString();
}

// Waits until the window manager, if any, has put its frame around the window
// and the window has settled where it stays.
void settle(QWidget* window) {
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    QRect last = window->frameGeometry();
    for (int quiet = 0, round = 0; quiet < 10 && round < 400; ++round) {
        QTest::qWait(10);
        quiet = window->frameGeometry() == last ? quiet + 1 : 0;
        last = window->frameGeometry();
    }
}

class ScreenFitTest : public SandboxedTest {
protected:
    void SetUp() override {
        SandboxedTest::SetUp();
        QApplication::setQuitOnLastWindowClosed(false);
        std::filesystem::create_directories(config_dir());
        // Thirty entries of a real forum's length: more than the area shows.
        std::string items;
        for (int i = 30; i > 0; --i) {
            items += "<item><title>Patch notes for update 1.0." + std::to_string(i) +
                     ": zones, spells &amp; the merchant fixes</title><link>https://forum.example/t/" +
                     std::to_string(i) + "</link></item>";
        }
        server_.server().Get("/feed.rss", [items](const httplib::Request&, httplib::Response& response) {
            response.set_content("<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>N</title>" + items +
                                     "</channel></rss>",
                                 "application/rss+xml");
        });
        server_.start();
    }

    TestServer server_;
};

TEST_F(ScreenFitTest, the_main_window_lies_inside_the_screen_with_nothing_clipped) {
    Settings settings(default_settings((sandbox() / "EverQuest").string()));
    Patcher patcher(sandbox() / "EverQuest", settings, "u", config_dir());
    patcher.endpoints.patch_download_url = "http://127.0.0.1:1/";
    patcher.endpoints.patch_notes_rss_url = server_.url("/feed.rss");
    patcher.endpoints.wiki_status_url = "http://127.0.0.1:1";
    QMainWindow root;
    root.setWindowTitle("Dorazo Patcher 1.0.7");
    auto app = std::make_unique<PatcherApp>(root, patcher);
    root.show();
    settle(&root);
    ASSERT_TRUE(eventually([&app] { return !app->notes_loading(); }, 30s));
    settle(&root);

    const QRect available = root.screen()->availableGeometry();
    EXPECT_TRUE(available.contains(root.frameGeometry()))
        << "frame " << describe(root.frameGeometry()) << " on " << describe(available);
    for (const std::string& problem : clipped_controls(&root)) {
        ADD_FAILURE() << problem;
    }
    // The notes give up height before anything else does, but never all of it.
    EXPECT_GE(app->patch_notes_view->height(), 4 * app->patch_notes_view->fontMetrics().lineSpacing());
    save_screenshot(&root, "main-window");
}

// Whether `widget` is seen whole in the scroll area that holds the window's controls.
bool seen_whole(const QMainWindow& root, const QWidget* widget) {
    const auto* area = qobject_cast<const QScrollArea*>(root.centralWidget());
    if (area == nullptr) {
        return false;
    }
    const QRect seen = area->viewport()->rect();
    const QRect at(widget->mapTo(area->viewport(), QPoint(0, 0)), widget->size());
    return seen.contains(at);
}

TEST_F(ScreenFitTest, a_run_shows_its_progress_and_the_logo_gives_way_before_the_controls_scroll) {
    Settings settings(default_settings((sandbox() / "EverQuest").string()));
    Patcher patcher(sandbox() / "EverQuest", settings, "u", config_dir());
    patcher.endpoints.patch_download_url = "http://127.0.0.1:1/";
    patcher.endpoints.patch_notes_rss_url = server_.url("/feed.rss");
    patcher.endpoints.wiki_status_url = "http://127.0.0.1:1";
    QMainWindow root;
    root.setWindowTitle("Dorazo Patcher 1.0.7");
    auto app = std::make_unique<PatcherApp>(root, patcher);
    root.show();
    settle(&root);
    ASSERT_TRUE(eventually([&app] { return !app->notes_loading(); }, 30s));
    settle(&root);

    // The logo gives way first: it is smaller than its full size only where
    // the controls would scroll with it whole, and the controls scroll only
    // where the logo has nothing more to give.
    const auto* area = qobject_cast<const QScrollArea*>(root.centralWidget());
    ASSERT_NE(area, nullptr);
    const bool scrolls = area->verticalScrollBar()->isVisible();
    if (app->logo_label->height() == LOGO_HEIGHT) {
        EXPECT_FALSE(scrolls) << "the controls scroll below a logo at full size";
    }
    if (scrolls) {
        EXPECT_EQ(app->logo_label->height(), LEAST_LOGO_HEIGHT);
    }

    // A run's first message, as the run posts it: the message, the bar and
    // the percentage are on the screen, whatever the player scrolled to.
    area->verticalScrollBar()->setValue(0);
    app->update_progress_message("Preparing Files");
    app->update_progress_bar(12.0);
    ASSERT_TRUE(eventually([&app] { return app->progress_label->text() == "12%"; }, 30s));
    settle(&root);
    for (const QWidget* widget : std::initializer_list<const QWidget*>{
             app->progress_message_label, app->progress_bar, app->progress_label}) {
        EXPECT_TRUE(seen_whole(root, widget)) << describe(widget) << " is not in sight during a run";
    }
    save_screenshot(&root, "main-window-run");
}

TEST_F(ScreenFitTest, the_copy_character_dialog_lies_inside_the_screen_with_nothing_clipped) {
    const std::filesystem::path game = sandbox() / "EverQuest";
    for (const char* name : {"Alice", "Bob", "Carol", "Dave", "Erin", "Frank", "Grace", "Heidi", "Ivan", "Judy"}) {
        write_file(game / (std::string(name) + "_dorazo.ini"), "[Socials]\n");
    }
    const struct {
        fs::path directory;
        std::string status;
        QString picture;
    } cases[] = {
        {sandbox() / "missing", "Unable to read the game directory.", "copy-character-unreadable"},
        {game, "Source and destination characters cannot be the same.", "copy-character"},
        // Made here: just too long for one line at the label's width (so a
        // touch wider would hold it), in whatever font the system gives.
        {game, "", "copy-character-two-lines"},
    };
    for (const auto& [directory, given_status, picture] : cases) {
        QWidget parent;
        parent.resize(200, 200);
        auto* dialog = new CopyCharWindow(&parent, directory);
        dialog->setAttribute(Qt::WA_DeleteOnClose, false);
        const std::unique_ptr<CopyCharWindow> owned(dialog);
        std::string status = given_status;
        if (status.empty()) {
            const QLabel* label = dialog->status_label();
            status = "Copied i";
            while (label->fontMetrics().horizontalAdvance(QString::fromStdString(status)) <= label->width()) {
                status += "i";
            }
        }
        SCOPED_TRACE(status);
        dialog->update_status(status, "red");
        dialog->show();
        settle(dialog);
        EXPECT_EQ(dialog->status_label()->text().toStdString(), status);
        const QRect available = dialog->screen()->availableGeometry();
        EXPECT_TRUE(available.contains(dialog->frameGeometry()))
            << "frame " << describe(dialog->frameGeometry()) << " on " << describe(available);
        for (const std::string& problem : clipped_controls(dialog)) {
            ADD_FAILURE() << problem;
        }
        save_screenshot(dialog, picture);
    }
}

}  // namespace
}  // namespace dorazo::test
