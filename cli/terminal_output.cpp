#include "cli/terminal_output.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "cli/console.h"

namespace dorazo::cli {

namespace {

constexpr double MEGABYTE = 1024.0 * 1024.0;
constexpr auto REDRAW_INTERVAL = std::chrono::milliseconds(200);

std::string format_duration(double seconds) {
    const auto total = static_cast<long long>(std::llround(seconds));
    if (total >= 3600) {
        return fmt::format("{}:{:02}:{:02}", total / 3600, (total / 60) % 60, total % 60);
    }
    return fmt::format("{}:{:02}", total / 60, total % 60);
}

}  // namespace

std::string format_progress_line(const ProgressState& state, std::chrono::duration<double> elapsed) {
    const double percent = std::clamp(state.percent, 0.0, 100.0);
    std::string line = fmt::format("{:3}%", static_cast<int>(percent));
    if (state.files_done && state.files_total) {
        line += fmt::format(" | {}/{} files", *state.files_done, *state.files_total);
    }
    if (state.bytes_done) {
        if (state.bytes_total) {
            line += fmt::format(" | {:.1f} of {:.1f} MB", static_cast<double>(*state.bytes_done) / MEGABYTE,
                                static_cast<double>(*state.bytes_total) / MEGABYTE);
        } else {
            line += fmt::format(" | {:.1f} MB", static_cast<double>(*state.bytes_done) / MEGABYTE);
        }
    }
    const double seconds = elapsed.count();
    if (seconds < 1.0) {
        return line;  // too early for a speed worth showing
    }
    std::optional<double> left;
    if (state.bytes_done) {
        const double speed = static_cast<double>(*state.bytes_done) / seconds;
        line += fmt::format(" | {:.1f} MB/s", speed / MEGABYTE);
        if (state.bytes_total && speed > 0.0) {
            left = static_cast<double>(std::max(0LL, *state.bytes_total - *state.bytes_done)) / speed;
        }
    }
    // Without byte totals (the server's list gives no sizes) the files done
    // so far tell how long the rest takes.
    if (!left && state.files_done && state.files_total && *state.files_done > 0) {
        left = seconds * static_cast<double>(*state.files_total - std::min(*state.files_done, *state.files_total)) /
               static_cast<double>(*state.files_done);
    }
    if (left) {
        line += fmt::format(" | {} left", format_duration(*left));
    }
    return line;
}

TerminalOutput::TerminalOutput(std::FILE* out, std::FILE* err, Options options)
    : out_(out), err_(err), options_(options) {
    if (options_.is_terminal && !options_.quiet) {
        ticker_ = std::thread([this] { ticker(); });
    }
}

TerminalOutput::~TerminalOutput() { finish(); }

bool TerminalOutput::standard_output_is_terminal() { return standard_output_is_console(); }

void TerminalOutput::message(std::string_view line) {
    std::lock_guard guard(mutex_);
    state_.files_done.reset();
    state_.files_total.reset();
    state_.bytes_done.reset();
    state_.bytes_total.reset();
    stage_start_ = std::chrono::steady_clock::now();
    if (options_.quiet) {
        return;
    }
    clear_line_locked();
    write_locked(line);
    write_locked("\n");
    redraw_locked();
}

void TerminalOutput::progress(double percent) {
    std::lock_guard guard(mutex_);
    state_.percent = percent;
}

void TerminalOutput::counts(std::size_t files_done, std::size_t files_total, std::optional<long long> bytes_done,
                            std::optional<long long> bytes_total) {
    std::lock_guard guard(mutex_);
    state_.files_done = files_done;
    state_.files_total = files_total;
    if (bytes_done) {
        state_.bytes_done = bytes_done;
    }
    if (bytes_total) {
        state_.bytes_total = bytes_total;
    }
}

void TerminalOutput::set_bytes_probe(std::function<long long()> probe) {
    std::lock_guard guard(mutex_);
    bytes_probe_ = std::move(probe);
}

void TerminalOutput::error(std::string_view line) { note(fmt::format("Error: {}", line)); }

void TerminalOutput::note(std::string_view line) {
    std::lock_guard guard(mutex_);
    clear_line_locked();
    std::fputs(fmt::format("{}\n", line).c_str(), err_);
    std::fflush(err_);
    if (!options_.quiet) {
        redraw_locked();
    }
}

void TerminalOutput::finish() {
    {
        std::lock_guard guard(mutex_);
        if (finished_) {
            return;
        }
        finished_ = true;
        clear_line_locked();
        if (!output_closed_) {
            std::fflush(out_);
        }
    }
    wake_.notify_all();
    if (ticker_.joinable()) {
        ticker_.join();
    }
}

void TerminalOutput::ticker() {
    std::unique_lock lock(mutex_);
    while (!finished_) {
        wake_.wait_for(lock, REDRAW_INTERVAL);
        if (!finished_) {
            redraw_locked();
        }
    }
}

void TerminalOutput::redraw_locked() {
    if (!options_.is_terminal || options_.quiet || finished_) {
        return;
    }
    ProgressState shown = state_;
    // Only a stage that is receiving files has bytes to show (the staging
    // folder is empty or gone otherwise); they show before the first file ends.
    if (!shown.bytes_done && bytes_probe_) {
        if (const long long bytes = bytes_probe_(); bytes > 0) {
            shown.bytes_done = bytes;
        }
    }
    const std::string line =
        format_progress_line(shown, std::chrono::steady_clock::now() - stage_start_);
    // "\r" and blanks over a longer earlier line: works on every console,
    // without relying on escape sequences.
    std::string text = "\r" + line;
    if (line.size() < drawn_width_) {
        text.append(drawn_width_ - line.size(), ' ');
    }
    write_locked(text);
    drawn_width_ = line.size();
    if (!output_closed_) {
        std::fflush(out_);
    }
}

void TerminalOutput::clear_line_locked() {
    if (drawn_width_ == 0) {
        return;
    }
    write_locked("\r" + std::string(drawn_width_, ' ') + "\r");
    drawn_width_ = 0;
}

void TerminalOutput::write_locked(std::string_view text) {
    if (output_closed_) {
        return;
    }
    if (std::fwrite(text.data(), 1, text.size(), out_) != text.size()) {
        output_closed_ = true;  // a closed pipe: keep working, print nothing more
        return;
    }
    // Lines reach a pipe at once, so a launcher's log follows the run.
    if (!text.empty() && text.back() == '\n' && std::fflush(out_) != 0) {
        output_closed_ = true;
    }
}

}  // namespace dorazo::cli
