// The copy-character dialog, driven through its real widgets offscreen, over
// a real game directory in the test's sandbox.
#include <filesystem>
#include <string>
#include <vector>

#include <QApplication>
#include <QColor>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMainWindow>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include "app/endpoints.h"
#include "app/platform.h"
#include "app/settings.h"
#include "gui/character_management.h"
#include "gui/gui.h"
#include "patcher/patcher.h"
#include "tests/support/test_support.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#endif

namespace dorazo {
namespace {

namespace fs = std::filesystem;
using test::LogCapture;
using test::read_file;
using test::write_file;

// Collects each row's text in row order, so a comparison with it checks the order of the list as
// well as its contents.
std::vector<std::string> names_in(const QListWidget& list) {
    std::vector<std::string> names;
    for (int row = 0; row < list.count(); ++row) {
        names.push_back(list.item(row)->text().toStdString());
    }
    return names;
}

// Each test gets its own sandbox holding an empty "EverQuest" directory. It opens one
// CopyCharWindow at a time and reaches its widgets through the dialog's own accessors.
class CopyCharTest : public test::SandboxedTest {
protected:
    void SetUp() override {
        SandboxedTest::SetUp();
        // The directory exists but starts empty; each test writes the character and interface
        // files it needs before opening the dialog.
        game_ = sandbox() / "EverQuest";
        fs::create_directories(game_);
    }
    void TearDown() override {
        delete dialog_;  // the dialog deletes itself on Close; QPointer knows
        SandboxedTest::TearDown();
    }

    // Opens the dialog on the game directory, as the main window does.
    CopyCharWindow& open_dialog(const fs::path& directory) {
        // The dialog has no parent, so only dialog_ refers to it until it deletes itself. Waiting
        // for exposure gives the widgets real geometry before any click. EXPECT is used rather
        // than ASSERT because GoogleTest's ASSERT macros only work in functions that return void.
        dialog_ = new CopyCharWindow(nullptr, directory);
        dialog_->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(dialog_));
        return *dialog_;
    }
    // Opens the dialog on the fixture's own game directory.
    CopyCharWindow& open_dialog() { return open_dialog(game_); }

    // Needs exactly one item whose text matches exactly. Scrolling first keeps the item's
    // rectangle inside the viewport, so the click at its centre lands on it as a player's would.
    // The last check confirms the click selected it. A fatal failure here only ends this helper;
    // the calling test goes on.
    static void select(QListWidget* list, const QString& name) {
        const auto found = list->findItems(name, Qt::MatchExactly);
        ASSERT_EQ(found.size(), 1) << name.toStdString();
        list->scrollToItem(found.front());
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(found.front()).center());
        ASSERT_TRUE(found.front()->isSelected());
    }

    // Clicks the first child push button whose text equals `text` exactly. If no button matches,
    // it records a non-fatal failure and the test continues.
    void click(const QString& text) {
        for (auto* button : dialog_->findChildren<QPushButton*>()) {
            if (button->text() == text) {
                QTest::mouseClick(button, Qt::LeftButton);
                return;
            }
        }
        ADD_FAILURE() << "no button " << text.toStdString();
    }

    // Returns the status label's text as a std::string, so GoogleTest can print it on failure.
    [[nodiscard]] std::string status() const { return dialog_->status_label()->text().toStdString(); }
    // Reads the colour from the status label's palette, in the WindowText role. A red or green
    // shown in some other way would not be seen here.
    [[nodiscard]] QColor status_colour() const {
        return dialog_->status_label()->palette().color(QPalette::WindowText);
    }

    fs::path game_;
    // A QPointer becomes null when the dialog is deleted elsewhere. Deleting it again in TearDown,
    // or in a loop, then does nothing.
    QPointer<CopyCharWindow> dialog_;
};

TEST_F(CopyCharTest, the_dialog_is_titled_sized_and_starts_with_an_empty_green_status) {
    auto& dialog = open_dialog();
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Copy Character Profile"));
    EXPECT_EQ(dialog.size(), QSize(450, 280));
    // Equal minimum and maximum sizes mean the player cannot resize the dialog.
    EXPECT_EQ(dialog.minimumSize(), dialog.maximumSize());
    EXPECT_EQ(dialog.palette().color(QPalette::Window), QColor(0xF0, 0xF0, 0xF0));
    EXPECT_EQ(status(), "");
    EXPECT_EQ(status_colour(), QColor("green"));
    EXPECT_EQ(dialog.source_listbox()->selectionMode(), QAbstractItemView::SingleSelection);
    EXPECT_EQ(dialog.target_listbox()->selectionMode(), QAbstractItemView::SingleSelection);
}

// Of the seven files, only Alice_dorazo.ini and Bob_dorazo.ini should be listed. The suffix match
// is case-sensitive, which drops alice_DORAZO.ini. Carol's file ends in ".bak". The UI_ files are
// interface files, not characters, and eqclient.ini has no suffix.
TEST_F(CopyCharTest, lists_character_files_in_listing_order_with_a_case_sensitive_suffix) {
    for (const char* name : {"Alice_dorazo.ini", "UI_Alice_dorazo.ini", "Bob_dorazo.ini", "alice_DORAZO.ini",
                             "Carol_dorazo.ini.bak", "eqclient.ini", "UI_Bob_dorazo.ini"}) {
        write_file(game_ / name, "[Settings]\n");
    }
    std::vector<std::string> expected;  // the listing's own order, not sorted
    for (const auto& entry : fs::directory_iterator(game_)) {
        const std::string name = entry.path().filename().string();
        if (name == "Alice_dorazo.ini" || name == "Bob_dorazo.ini") {
            // The name shown is the text before the first underscore: "Bob_dorazo.ini" gives
            // "Bob".
            expected.push_back(name.substr(0, name.find('_')));
        }
    }

    auto& dialog = open_dialog();
    EXPECT_EQ(names_in(*dialog.source_listbox()), expected);
    // The target list holds the same characters, in the same order, as the source list.
    EXPECT_EQ(names_in(*dialog.target_listbox()), expected);
    EXPECT_EQ(status(), "");
}

TEST_F(CopyCharTest, selections_are_checked_source_first) {
    write_file(game_ / "Alice_dorazo.ini", "a");
    write_file(game_ / "Bob_dorazo.ini", "b");
    auto& dialog = open_dialog();

    select(dialog.target_listbox(), "Bob");  // a target alone is not enough
    click("Copy Char");
    EXPECT_EQ(status(), "Please select a source character.");
    EXPECT_EQ(status_colour(), QColor("red"));

    // With only the source selected, the second message shows that the target is checked only
    // after the source passes.
    dialog.target_listbox()->clearSelection();
    select(dialog.source_listbox(), "Alice");
    click("Copy Char");
    EXPECT_EQ(status(), "Please select a target character.");
    EXPECT_EQ(status_colour(), QColor("red"));
    // A refusal creates no interface file for the target.
    EXPECT_FALSE(fs::exists(game_ / "UI_Bob_dorazo.ini"));
}

TEST_F(CopyCharTest, the_same_character_on_both_sides_is_refused_without_touching_files) {
    write_file(game_ / "UI_Alice_dorazo.ini", "alice ui");
    write_file(game_ / "Alice_dorazo.ini", "alice");
    auto& dialog = open_dialog();
    select(dialog.source_listbox(), "Alice");
    select(dialog.target_listbox(), "Alice");
    // The capture starts just before the click, so it holds what the copy attempt logged.
    LogCapture log;
    click("Copy Char");

    EXPECT_EQ(status(), "Source and destination characters cannot be the same.");
    EXPECT_EQ(status_colour(), QColor("red"));
    EXPECT_TRUE(log.contains("ERROR - Source and destination character names are the same: Alice"));
    // Exactly the two files written earlier remain: nothing was copied over or created.
    EXPECT_EQ(std::distance(fs::directory_iterator(game_), fs::directory_iterator()), 2);
    EXPECT_EQ(read_file(game_ / "Alice_dorazo.ini"), "alice");
}

TEST_F(CopyCharTest, a_source_without_its_interface_file_is_refused_first) {
    // Bob's character file vanishing after the list was filled changes nothing:
    // the interface file is looked at first.
    for (const bool character_file_too : {false, true}) {
        // Labels any failure with the pass it came from.
        SCOPED_TRACE(character_file_too ? "character file missing too" : "only the interface file missing");
        // Both files are rewritten on each pass. Bob never has a UI_ file, so the interface-file
        // check must fail on both passes.
        write_file(game_ / "Bob_dorazo.ini", "bob");
        write_file(game_ / "Alice_dorazo.ini", "alice");
        auto& dialog = open_dialog();
        select(dialog.source_listbox(), "Bob");
        select(dialog.target_listbox(), "Alice");
        if (character_file_too) {
            // The file is removed after both lists were filled and both names selected, just
            // before the click.
            fs::remove(game_ / "Bob_dorazo.ini");
        }
        LogCapture log;
        click("Copy Char");

        EXPECT_EQ(status(), "Source UI file does not exist");
        EXPECT_EQ(status_colour(), QColor("red"));
        // The log line carries the full path of the interface file that was looked for.
        EXPECT_TRUE(log.contains("ERROR - Source UI file does not exist: " + from_fs_path(game_ / "UI_Bob_dorazo.ini")));
        EXPECT_EQ(read_file(game_ / "Alice_dorazo.ini"), "alice");
        // Each pass opens a fresh dialog. Deleting it here also nulls dialog_, so TearDown has
        // nothing left to delete.
        delete dialog_;
    }
}

#ifndef _WIN32
// Sets both times to the nanosecond with utimensat, on a path taken relative to the working
// directory. Flags of 0 follow symbolic links.
void set_times(const fs::path& path, timespec access, timespec modification) {
    const timespec both[2] = {access, modification};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), both, 0), 0);
}

// Reading the source may itself move its access time on (relatime), so the
// copy is compared with the times the source had before it was read.
void expect_times(const fs::path& path, timespec access, timespec modification) {
    // The seconds and nanoseconds of each time are compared separately, so a copy that truncates
    // to whole seconds fails.
    struct stat status {};
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    EXPECT_EQ(status.st_atim.tv_sec, access.tv_sec);
    EXPECT_EQ(status.st_atim.tv_nsec, access.tv_nsec);
    EXPECT_EQ(status.st_mtim.tv_sec, modification.tv_sec);
    EXPECT_EQ(status.st_mtim.tv_nsec, modification.tv_nsec);
}
#endif

TEST_F(CopyCharTest, alice_onto_bob_copies_both_files_with_content_times_and_permissions) {
    // What one copied file must look like afterwards: its content, permissions and both
    // timestamps.
    struct Copied {
        const char* source;
        const char* target;
        std::string content;
        fs::perms permissions;
        long access_seconds, access_nanoseconds, modification_seconds, modification_nanoseconds;
    };
    // The two files have different permissions (0644 for the interface file, 0640 for the
    // character file) and different times. A copy that mixed up the two files' attributes would
    // show it.
    const Copied files[] = {
        {"UI_Alice_dorazo.ini", "UI_Bob_dorazo.ini", "[Window]\nXPos=10\n",
         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
         1600000000, 123456789, 1500000000, 987654321},
        {"Alice_dorazo.ini", "Bob_dorazo.ini", "[Socials]\nPage1Button1Name=Hail\n",
         fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read, 1600000500, 5, 1500000500,
         999999999},
    };
    write_file(game_ / "Bob_dorazo.ini", "[Socials]\nold\n");  // Bob has no interface file yet
    for (const Copied& file : files) {
        write_file(game_ / file.source, file.content);
        // `replace` sets exactly these bits, whatever the umask left.
        fs::permissions(game_ / file.source, file.permissions, fs::perm_options::replace);
#ifndef _WIN32
        // The times are set after the content is written, since writing moves the modification
        // time.
        set_times(game_ / file.source, {file.access_seconds, file.access_nanoseconds},
                  {file.modification_seconds, file.modification_nanoseconds});
#endif
    }
    auto& dialog = open_dialog();
    select(dialog.source_listbox(), "Alice");
    select(dialog.target_listbox(), "Bob");
    LogCapture log;
    click("Copy Char");

    EXPECT_EQ(status(), "Updated Bob.");
    EXPECT_EQ(status_colour(), QColor("green"));
    for (const Copied& file : files) {
        SCOPED_TRACE(file.target);
        const fs::path target = game_ / file.target;
        ASSERT_TRUE(fs::exists(target));
#ifndef _WIN32
        // Before the content is read below, which moves the access time on.
        expect_times(target, {file.access_seconds, file.access_nanoseconds},
                     {file.modification_seconds, file.modification_nanoseconds});
#endif
        // Runs on every platform, including Windows, where the times were never set explicitly.
        EXPECT_EQ(fs::last_write_time(target), fs::last_write_time(game_ / file.source));
        // The source's permissions as the system keeps them (all of them on
        // POSIX; on Windows only whether the file is read-only).
        EXPECT_EQ(fs::status(target).permissions(), fs::status(game_ / file.source).permissions());
        EXPECT_EQ(read_file(target), file.content);
    }
    EXPECT_TRUE(log.contains("INFO - Copied character profile from Alice to Bob."));
    EXPECT_EQ(std::distance(fs::directory_iterator(game_), fs::directory_iterator()), 4);  // no temporaries left

    // The target list is rebuilt without a selection; the source keeps its own.
    EXPECT_EQ(dialog.target_listbox()->count(), 2);
    EXPECT_TRUE(dialog.target_listbox()->selectedItems().isEmpty());
    ASSERT_EQ(dialog.source_listbox()->selectedItems().size(), 1);
    EXPECT_EQ(dialog.source_listbox()->selectedItems().front()->text(), QStringLiteral("Alice"));
}

// The target's interface path is made a non-empty directory, so the copy fails partway through.
// The test checks the red status, the log and the files left behind.
TEST_F(CopyCharTest, a_failed_copy_is_reported_in_red_and_leaves_no_partial_file) {
    write_file(game_ / "UI_Alice_dorazo.ini", "alice ui");
    write_file(game_ / "Alice_dorazo.ini", "alice");
    write_file(game_ / "Bob_dorazo.ini", "bob");
    // Something that a file cannot replace sits where Bob's interface file goes.
    write_file(game_ / "UI_Bob_dorazo.ini" / "keep.txt", "x");
    auto& dialog = open_dialog();
    select(dialog.source_listbox(), "Alice");
    select(dialog.target_listbox(), "Bob");
    LogCapture log;
    click("Copy Char");

    // `rfind(prefix, 0) == 0` checks that the text starts with the prefix.
    EXPECT_EQ(status().rfind("Failed to copy ", 0), 0U) << status();
    EXPECT_EQ(status_colour(), QColor("red"));
    const auto messages = log.messages();
    // The error must be the last thing logged by the copy attempt.
    EXPECT_EQ(messages.back().rfind("ERROR - Failed to copy character profile: ", 0), 0U) << messages.back();
    EXPECT_EQ(read_file(game_ / "Bob_dorazo.ini"), "bob");
    EXPECT_EQ(read_file(game_ / "UI_Bob_dorazo.ini" / "keep.txt"), "x");
    // Four entries: the three .ini files and the UI_Bob_dorazo.ini directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(game_), fs::directory_iterator()), 4);  // no temporaries left
    // After a failure the target list is not rebuilt, so Bob stays selected.
    EXPECT_TRUE(dialog.target_listbox()->selectedItems().size() == 1);  // not refilled
}

TEST_F(CopyCharTest, a_game_directory_that_cannot_be_listed_leaves_the_dialog_usable) {
    LogCapture log;
    // The path does not exist, so listing the directory fails while the dialog is being built.
    auto& dialog = open_dialog(sandbox() / "no such folder");
    EXPECT_EQ(dialog.source_listbox()->count(), 0);
    EXPECT_EQ(dialog.target_listbox()->count(), 0);
    EXPECT_EQ(status(), "Unable to read the game directory.");
    EXPECT_EQ(status_colour(), QColor("red"));
    ASSERT_FALSE(log.messages().empty());
    EXPECT_EQ(log.messages().front().rfind("ERROR - Failed to list the characters in ", 0), 0U);

    // With both lists empty, nothing can be selected, and the source check answers first.
    click("Copy Char");
    EXPECT_EQ(status(), "Please select a source character.");
    click("Close");
    // Lets pending events run, then sends deferred deletions explicitly so the dialog's
    // self-deletion after Close happens before the check.
    QTest::qWait(0);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(dialog_.isNull());  // closing the dialog discards it
}

}  // namespace
}  // namespace dorazo

namespace dorazo {
namespace {

// The main window's Copy Character button opens the dialog on the engine's
// game directory, not on a path typed into the field but not yet used.
TEST_F(CopyCharTest, the_main_window_opens_the_dialog_on_the_engines_directory) {
    // A second directory holding a different character, Zed. Only "Alice" in the lists shows which
    // directory the dialog used.
    const fs::path typed = sandbox() / "Typed";
    write_file(game_ / "Alice_dorazo.ini", "a");
    write_file(typed / "Zed_dorazo.ini", "z");
    {
        // The settings, patcher and window live in this block, so they are destroyed in reverse
        // order before TearDown runs.
        Settings settings(default_settings(from_fs_path(game_)));
        Patcher patcher(game_, settings, "u", config_dir());
        // Port 1 refuses at once: the window's checks fail without waiting.
        patcher.endpoints.patch_download_url = "http://127.0.0.1:1/";
        patcher.endpoints.patch_notes_rss_url = "http://127.0.0.1:1/feed.rss";
        patcher.endpoints.wiki_status_url = "http://127.0.0.1:1";
        QMainWindow root;
        // Builds the main window's controls into `root`.
        PatcherApp app(root, patcher);
        root.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&root));

        // The path is typed key by key as a player would. Nothing commits it: there is no Enter
        // and no patch.
        app.dir_entry->clear();
        QTest::keyClicks(app.dir_entry, QString::fromStdString(from_fs_path(typed)));
        QTest::mouseClick(app.copy_char_button, Qt::LeftButton);

        // The dialog is found among the main window's children, so it was created with the main
        // window as its parent.
        auto* dialog = root.findChild<CopyCharWindow*>();
        ASSERT_NE(dialog, nullptr);
        EXPECT_EQ(dialog->everquest_dir(), game_);
        EXPECT_EQ(names_in(*dialog->source_listbox()), std::vector<std::string>{"Alice"});
        EXPECT_EQ(names_in(*dialog->target_listbox()), std::vector<std::string>{"Alice"});
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(dialog->windowModality(), Qt::ApplicationModal);  // the main window takes no input meanwhile
        // Closed while the main window still exists.
        dialog->close();
    }
}

// Not a check: scripts/screenshot-dialogs runs it under Xvfb so that the
// dialog with two characters is on screen while the screen is captured.
TEST_F(CopyCharTest, DISABLED_show_for_screenshot) {
    write_file(game_ / "UI_Alice_dorazo.ini", "[Window]\n");
    write_file(game_ / "Alice_dorazo.ini", "[Socials]\n");
    write_file(game_ / "Bob_dorazo.ini", "[Socials]\n");
    auto& dialog = open_dialog();
    dialog.move(40, 40);
    select(dialog.source_listbox(), "Alice");
    select(dialog.target_listbox(), "Bob");
    // The environment decides whether the screenshot shows the dialog before or after a copy.
    if (qEnvironmentVariableIsSet("DORAZO_SCREENSHOT_COPY")) {
        click("Copy Char");
    }
    // qEnvironmentVariableIntValue gives 0 when the variable is unset or not a number, so the wait
    // is then zero.
    QTest::qWait(1000 * qEnvironmentVariableIntValue("DORAZO_SCREENSHOT_SECONDS"));
}

}  // namespace
}  // namespace dorazo
