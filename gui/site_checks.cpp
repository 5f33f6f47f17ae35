// The window's background checks: the patch notes, the wiki and the update
// notice, each posting its result to the UI thread.
#include "gui/gui.h"

#include <exception>
#include <optional>
#include <string>

#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTextBrowser>

#include "app/log.h"
#include "gui/patch_notes.h"
#include "gui/qt_helpers.h"
#include "gui/updater.h"
#include "patcher/patcher.h"

namespace dorazo {

std::string PatcherApp::fetch_patch_notes() {
    return fetch_patch_notes_html(patcher_.endpoints.patch_notes_rss_url, [this] { return ui_.closed(); });
}

// The window shows at once, "Loading patch notes..." in the area; the notes
// follow when the forum has answered.
void PatcherApp::load_patch_notes() {
    (void)notes_.start(
        [this] {
            std::string notes = fetch_patch_notes();
            ui_.post([this, notes = std::move(notes)] {
                patch_notes_view->setHtml(qt_text(notes));
                notes_.finish();
            });
            if (window_closed()) {
                notes_.finish();  // the posted step never runs
            }
        },
        BackgroundTask::BusyUntil::finished);
}

void PatcherApp::check_wiki_status() {
    (void)wiki_.start([this] {
        if (wiki_answers_ok(patcher_.endpoints.wiki_status_url, [this] { return ui_.closed(); })) {
            ui_.post([this] { wiki_button->setEnabled(true); });
        }
    });
}

void PatcherApp::check_for_update() {
    (void)update_check_.start([this] {
        try {
            const std::optional<std::string> latest =
                ::dorazo::check_for_update(patcher_.endpoints.version_url(), current_version_, [this] { return ui_.closed(); });
            // Written before the post, so the posted step sees it.
            update_available_.store(latest.has_value());
            if (latest) {
                ui_.post([this] { enable_update_button(); });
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
    // A press while the last one is still waiting for the server does nothing.
    (void)update_press_.start(
        [this] {
            const auto report = [this](const std::string& error) {
                logger().error("Error during update: {}", error);
                ui_.post([this, error] {
                    QMessageBox::critical(&root_, QStringLiteral("Update"), qt_text("Update failed: " + error));
                });
            };
            try {
                if (::dorazo::check_for_update(patcher_.endpoints.version_url(), current_version_, [this] { return ui_.closed(); })) {
                    ui_.post([this] {
                        try {
                            update_patcher_with_discord_link(&root_, patcher_.endpoints.community_invite_url);
                        } catch (const std::exception& error) {
                            logger().error("Error during update: {}", error.what());
                            QMessageBox::critical(&root_, QStringLiteral("Update"),
                                                  qt_text("Update failed: " + std::string(error.what())));
                        }
                        update_press_.finish();
                    });
                    if (window_closed()) {
                        update_press_.finish();  // the posted step never runs
                    }
                    return;
                }
                logger().info("No update available.");
            } catch (const std::exception& error) {
                report(error.what());
            }
            update_press_.finish();
        },
        BackgroundTask::BusyUntil::finished);
}

}  // namespace dorazo
