// The progress sink: a run's messages, percentage, download detail, error
// boxes and button states, each reaching the widgets on the UI thread.
#include "gui/gui.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>

#include "gui/qt_helpers.h"

namespace dorazo {

std::string download_details(std::size_t files_done, std::size_t files_total, std::uint64_t bytes_done,
                             double seconds) {
    constexpr double MB = 1024.0 * 1024.0;
    const double done_mb = static_cast<double>(bytes_done) / MB;
    std::string text = fmt::format("{} of {} files", files_done, files_total);
    if (files_done == 0 || seconds <= 0.0) {
        return text;
    }
    const double total_mb = done_mb / static_cast<double>(files_done) * static_cast<double>(files_total);
    const double left_s = seconds / static_cast<double>(files_done) * static_cast<double>(files_total - files_done);
    text += files_done == files_total ? fmt::format(", {:.1f} MB", done_mb)
                                      : fmt::format(", {:.1f} of about {:.1f} MB", done_mb, total_mb);
    text += fmt::format(", {:.1f} MB/s", done_mb / seconds);
    if (files_done < files_total) {
        text += left_s < 60.0 ? fmt::format(", about {:.0f} s left", std::ceil(left_s))
                              : fmt::format(", about {:.0f} min left", std::ceil(left_s / 60.0));
    }
    return text;
}

// Draws a changed widget now, at most about 60 times a second; in between the
// change is drawn with the next paint the event loop makes.
void PatcherApp::redraw(QWidget* widget) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_redraw_ >= std::chrono::milliseconds(16)) {
        last_redraw_ = now;
        widget->repaint();
    } else {
        widget->update();
    }
}

void PatcherApp::update_progress_message(const std::string& message) {
    ui_.post([this, message] { show_progress_message(message); });
}

void PatcherApp::update_progress_bar(double progress) {
    ui_.post([this, progress] { show_progress(progress); });
}

void PatcherApp::update_download_progress(std::size_t files_done, std::size_t files_total, std::uint64_t bytes_done) {
    ui_.post([this, files_done, files_total, bytes_done] { show_download_details(files_done, files_total, bytes_done); });
}

void PatcherApp::show_error(const std::string& title, const std::string& message) {
    ui_.run_and_wait([this, &title, &message] { QMessageBox::critical(&root_, qt_text(title), qt_text(message)); });
}

void PatcherApp::enable_patch_button() { ui_.run_and_wait([this] { patch_and_run_button->setEnabled(true); }); }

void PatcherApp::disable_patch_button() { ui_.run_and_wait([this] { patch_and_run_button->setEnabled(false); }); }

void PatcherApp::enable_cancel_button() { ui_.run_and_wait([this] { cancel_button->setEnabled(true); }); }

void PatcherApp::disable_cancel_button() { ui_.run_and_wait([this] { cancel_button->setEnabled(false); }); }

void PatcherApp::show_progress_message(const std::string& message) {
    progress_message_label->setText(qt_text(message));
    redraw(progress_message_label);
}

void PatcherApp::show_progress(double progress) {
    const double shown = std::isfinite(progress) ? std::clamp(progress, -1e15, 1e15) : 0.0;
    progress_bar->setValue(static_cast<int>(std::lround(std::clamp(shown, 0.0, 100.0) * 100.0)));
    // The integer part, as 42.9 -> "42%".
    progress_label->setText(QString::number(static_cast<long long>(shown)) + u'%');
    redraw(progress_bar);
    redraw(progress_label);
}

void PatcherApp::show_download_details(std::size_t files_done, std::size_t files_total, std::uint64_t bytes_done) {
    const auto now = std::chrono::steady_clock::now();
    if (files_done == 0) {
        downloads_started_ = now;
    }
    const double seconds = std::chrono::duration<double>(now - downloads_started_).count();
    const QString details = qt_text(download_details(files_done, files_total, bytes_done, seconds));
    progress_bar->setToolTip(details);
    progress_bar->setAccessibleDescription(details);
}

}  // namespace dorazo
