// The progress sink: a run's messages, percentage, download detail, error
// boxes and button states, each reaching the widgets on the UI thread.
#include "gui/gui.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include <QLabel>
#include <QMainWindow>
#include <QMessageBox>
#include <QTimer>
#include <QProgressBar>
#include <QPushButton>

#include "gui/qt_helpers.h"

namespace dorazo {

namespace {

constexpr double KB = 1024.0;
constexpr double MB = 1024.0 * 1024.0;

// An amount in the unit a player reads best: bytes under a kilobyte,
// kilobytes under a megabyte, megabytes with one decimal above.
std::string unit_of(double bytes) {
    if (bytes < KB) {
        return "bytes";
    }
    return bytes < MB ? "KB" : "MB";
}

std::string number_in(double bytes, const std::string& unit) {
    if (unit == "bytes") {
        return fmt::format("{:.0f}", bytes);
    }
    if (unit == "KB") {
        return fmt::format("{:.0f}", bytes / KB);
    }
    return fmt::format("{:.1f}", bytes / MB);
}

std::string amount(double bytes) {
    const std::string unit = unit_of(bytes);
    return number_in(bytes, unit) + " " + unit;
}

// "4.0 of about 20.0 MB", or with a unit each when they differ: "300 KB of
// about 1.2 MB"; `of` is " of about " for an estimated total, " of " for a real one.
std::string amount_of(double done, double total, std::string_view of) {
    const std::string unit = unit_of(done);
    const std::string part = unit == unit_of(total) ? number_in(done, unit) : amount(done);
    return part + std::string(of) + amount(total);
}

std::string time_left(double seconds) {
    return seconds < 60.0 ? fmt::format(", about {:.0f} s left", std::ceil(seconds))
                          : fmt::format(", about {:.0f} min left", std::ceil(seconds / 60.0));
}

}  // namespace

std::string download_details(std::size_t files_done, std::size_t files_total, std::uint64_t bytes_done,
                             std::optional<std::uint64_t> bytes_total, double seconds) {
    const double done = static_cast<double>(bytes_done);
    std::string text = fmt::format("{} of {} files", files_done, files_total);
    if (bytes_total) {
        // Every size was known before the first byte came: the total holds from the start.
        const double total = static_cast<double>(*bytes_total);
        text += bytes_done >= *bytes_total ? ", " + amount(done) : ", " + amount_of(done, total, " of ");
        if (bytes_done == 0 || seconds <= 0.0) {
            return text;
        }
        const double speed = done / seconds;
        text += ", " + amount(speed) + "/s";
        // Files that failed leave their bytes out of the done for good: no time left then.
        if (files_done < files_total && bytes_done < *bytes_total) {
            text += time_left((total - done) / speed);
        }
        return text;
    }
    if (files_done == 0 || seconds <= 0.0) {
        return text;
    }
    const double total = done / static_cast<double>(files_done) * static_cast<double>(files_total);
    const double left_s = seconds / static_cast<double>(files_done) * static_cast<double>(files_total - files_done);
    text += files_done == files_total ? ", " + amount(done) : ", " + amount_of(done, total, " of about ");
    text += ", " + amount(done / seconds) + "/s";
    if (files_done < files_total) {
        text += time_left(left_s);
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

void PatcherApp::update_download_progress(std::size_t files_done, std::size_t files_total, std::uint64_t bytes_done,
                                          std::optional<std::uint64_t> bytes_total) {
    // Timed here, when the run reports, not when the UI thread gets to it.
    const auto at = std::chrono::steady_clock::now();
    ui_.post([this, files_done, files_total, bytes_done, bytes_total, at] {
        show_download_details(files_done, files_total, bytes_done, bytes_total, at);
    });
}

void PatcherApp::show_error(const std::string& title, const std::string& message) {
    ui_.run_and_wait([this, &title, &message] { QMessageBox::critical(&root_, qt_text(title), qt_text(message)); });
}

// The run's end (and Cancel's) enables the patch button.
void PatcherApp::enable_patch_button() {
    ui_.run_and_wait([this] {
        patch_and_run_button->setEnabled(true);
        clear_download_details();
    });
}

void PatcherApp::disable_patch_button() { ui_.run_and_wait([this] { patch_and_run_button->setEnabled(false); }); }

void PatcherApp::enable_cancel_button() { ui_.run_and_wait([this] { cancel_button->setEnabled(true); }); }

void PatcherApp::disable_cancel_button() { ui_.run_and_wait([this] { cancel_button->setEnabled(false); }); }

void PatcherApp::show_progress_message(const std::string& message) {
    progress_message_label->setText(qt_text(message));
    follow_progress();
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

// At most four lines a second: a download of many small files reports a
// file every few milliseconds, faster than anyone reads. Figures that come
// sooner wait for the timer, which shows the latest of them.
void PatcherApp::show_download_details(std::size_t files_done, std::size_t files_total, std::uint64_t bytes_done,
                                       std::optional<std::uint64_t> bytes_total,
                                       std::chrono::steady_clock::time_point at) {
    if (files_done == 0) {
        downloads_started_ = at;
    }
    pending_details_ = DownloadFigures{files_done, files_total, bytes_done, bytes_total, at};
    const auto now = std::chrono::steady_clock::now();
    constexpr auto interval = std::chrono::milliseconds(250);
    if (details_timer_->isActive()) {
        return;
    }
    const auto since = now - details_shown_;
    if (files_done == 0 || since >= interval) {
        show_pending_details();
    } else {
        details_timer_->start(std::chrono::duration_cast<std::chrono::milliseconds>(interval - since));
    }
}

void PatcherApp::show_pending_details() {
    if (!pending_details_) {
        return;
    }
    const DownloadFigures& figures = *pending_details_;
    details_shown_ = std::chrono::steady_clock::now();
    const double seconds = std::chrono::duration<double>(figures.at - downloads_started_).count();
    const QString details = qt_text(
        download_details(figures.files_done, figures.files_total, figures.bytes_done, figures.bytes_total, seconds));
    download_detail_label->setText(details);
    progress_bar->setAccessibleDescription(details);
    redraw(download_detail_label);
}

// A run that ended before its downloads did (cancelled, failed) leaves no
// figures that still count down; finished downloads leave their summary.
void PatcherApp::clear_download_details() {
    if (pending_details_ && pending_details_->files_done >= pending_details_->files_total) {
        return;
    }
    details_timer_->stop();
    pending_details_.reset();
    download_detail_label->clear();
    progress_bar->setAccessibleDescription(QString());
}

}  // namespace dorazo
