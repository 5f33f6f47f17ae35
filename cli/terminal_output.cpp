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
    // The run's own figure, as the window shows it: the downloads' detail
    // below never turns it back to a stage's own count.
    const double percent = std::clamp(std::isfinite(state.percent) ? state.percent : 0.0, 0.0, 100.0);
    long long in_flight_left = 0;
    long long in_flight_expected = 0;
    for (const InFlightDownload& download : state.in_flight) {
        if (download.expected > 0) {
            const long long received = std::clamp(download.received, 0LL, download.expected);
            in_flight_left += download.expected - received;
            in_flight_expected += download.expected;
        }
    }
    // Bytes of the files done, and those received of the files under way.
    std::optional<long long> bytes_done = state.bytes_done;
    if (in_flight_expected > 0) {
        bytes_done = bytes_done.value_or(0) + (in_flight_expected - in_flight_left);
    }
    const bool counted = state.files_done && state.files_total && *state.files_total > 0;
    std::string line = fmt::format("{:3}%", static_cast<int>(percent));
    if (state.files_done && state.files_total) {
        line += fmt::format(" | {}/{} files", *state.files_done, *state.files_total);
    }
    if (bytes_done) {
        if (state.bytes_total) {
            line += fmt::format(" | {:.1f} of {:.1f} MB", static_cast<double>(*bytes_done) / MEGABYTE,
                                static_cast<double>(*state.bytes_total) / MEGABYTE);
        } else {
            line += fmt::format(" | {:.1f} MB", static_cast<double>(*bytes_done) / MEGABYTE);
        }
    }
    const double seconds = elapsed.count();
    if (seconds < 1.0) {
        return line;  // too early for a speed worth showing
    }
    std::optional<double> left;
    if (bytes_done) {
        const double speed = static_cast<double>(*bytes_done) / seconds;
        line += fmt::format(" | {:.1f} MB/s", speed / MEGABYTE);
        if (state.bytes_total && speed > 0.0) {
            left = static_cast<double>(std::max(0LL, *state.bytes_total - *bytes_done)) / speed;
        } else if (counted && in_flight_expected > 0 && speed > 0.0) {
            // The files not started yet weigh what the files whose size is
            // known (those done and those under way) weigh on average.
            const std::size_t started = *state.files_done + state.in_flight.size();
            const std::size_t not_started = *state.files_total - std::min(started, *state.files_total);
            const double average = static_cast<double>(state.bytes_done.value_or(0) + in_flight_expected) /
                                   static_cast<double>(std::max<std::size_t>(started, 1));
            left = (static_cast<double>(in_flight_left) + average * static_cast<double>(not_started)) / speed;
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

std::string fit_to_width(const std::string& line, std::size_t columns) {
    // A line as wide as the terminal puts the cursor on the next row, so the
    // next "\r" would redraw one row further down every time.
    const std::size_t room = columns > 0 ? columns - 1 : 0;
    std::string fitted = line;
    while (fitted.size() > room) {
        const std::size_t last_part = fitted.rfind(" | ");
        if (last_part == std::string::npos) {
            fitted.resize(room);
            break;
        }
        fitted.resize(last_part);
    }
    return fitted;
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

void TerminalOutput::set_columns_probe(std::function<std::optional<std::size_t>()> probe) {
    std::lock_guard guard(mutex_);
    columns_probe_ = std::move(probe);
}

void TerminalOutput::set_in_flight_probe(std::function<std::vector<InFlightDownload>()> probe) {
    std::lock_guard guard(mutex_);
    in_flight_probe_ = std::move(probe);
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
    // Only a stage that counts files can have downloads under way.
    if (shown.files_total && in_flight_probe_) {
        shown.in_flight = in_flight_probe_();
    }
    std::string line = format_progress_line(shown, std::chrono::steady_clock::now() - stage_start_);
    if (columns_probe_) {
        if (const std::optional<std::size_t> columns = columns_probe_()) {
            line = fit_to_width(line, *columns);
        }
    }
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
    // On the screen before whatever comes next, standard error included:
    // otherwise an error line lands after the progress line's last character.
    if (!output_closed_ && std::fflush(out_) != 0) {
        output_closed_ = true;
    }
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
