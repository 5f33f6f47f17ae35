#pragma once
// What the command-line tools print while they work. Each message is a line
// of its own. On a terminal one progress line below the messages is redrawn
// in place (percentage, files and megabytes done, speed, time left),
// shortened to the terminal's width and cleared before anything goes to
// standard error; without a terminal (a pipe, a launcher's log) only the
// message lines are written, with no control characters. Errors go to
// standard error as "Error: ...".
//
// A closed standard output (`| head -n 1`) is not an error: output stops and
// the work goes on.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace dorazo::cli {

// A download under way whose length the server told: bytes received of expected.
struct InFlightDownload {
    long long received = 0;
    long long expected = 0;
};

// What the progress line shows at one moment.
struct ProgressState {
    double percent = 0.0;  // the run's figure, as the window shows it
    std::optional<std::size_t> files_done;   // with files_total: a counted stage
    std::optional<std::size_t> files_total;
    std::optional<long long> bytes_done;
    std::optional<long long> bytes_total;    // unknown when the server's list gives no sizes
    std::vector<InFlightDownload> in_flight;  // counted in the megabytes and the time left
};

// The progress line for a state `elapsed` into its stage, without control
// characters: "42% | 12/30 files | 7.5 of 18.0 MB | 1.2 MB/s | 0:09 left".
// Parts without data are left out; speed and time left need a second of data.
[[nodiscard]] std::string format_progress_line(const ProgressState& state, std::chrono::duration<double> elapsed);

// `line` shortened to fewer than `columns` characters (a line as wide as the
// terminal would wrap): whole " | " parts dropped from the end, then cut.
[[nodiscard]] std::string fit_to_width(const std::string& line, std::size_t columns);

class TerminalOutput {
public:
    struct Options {
        bool is_terminal = false;  // redraw a progress line
        bool quiet = false;        // no messages and no progress line; errors still shown
    };

    // `out` is standard output (or a file in tests); it is not owned. On a
    // terminal a thread redraws the line five times a second until finish().
    TerminalOutput(std::FILE* out, std::FILE* err, Options options);
    ~TerminalOutput();
    TerminalOutput(const TerminalOutput&) = delete;
    TerminalOutput& operator=(const TerminalOutput&) = delete;

    // Any thread. A message line; it starts a new stage on the progress line
    // (no counts yet, its own clock for speed and time left).
    void message(std::string_view line);
    // Any thread. The progress percentage, 0 to 100.
    void progress(double percent);
    // Any thread. Counted progress of the current stage.
    void counts(std::size_t files_done, std::size_t files_total, std::optional<long long> bytes_done = std::nullopt,
                std::optional<long long> bytes_total = std::nullopt);
    // Any thread. Asked at each redraw of a counted stage for the downloads
    // under way (their bytes received and expected), which count in the
    // megabytes and the time left.
    void set_in_flight_probe(std::function<std::vector<InFlightDownload>()> probe);
    // Any thread. Asked at each redraw for the terminal's width (it may
    // change); the progress line is shortened to it. nullopt: unknown.
    void set_columns_probe(std::function<std::optional<std::size_t>()> probe);
    // Any thread. "Error: {line}" on standard error, always.
    void error(std::string_view line);
    // Any thread. `line` as it is on standard error, always (the run's error records).
    void note(std::string_view line);
    // Clears the progress line and stops redrawing. Called once, at the end.
    void finish();

    // Whether standard output is a terminal (tools decide Options from it).
    [[nodiscard]] static bool standard_output_is_terminal();

private:
    void redraw_locked();
    void clear_line_locked();
    void write_locked(std::string_view text);
    void ticker();

    std::FILE* out_;
    std::FILE* err_;
    Options options_;
    std::mutex mutex_;
    std::condition_variable wake_;
    ProgressState state_;
    std::chrono::steady_clock::time_point stage_start_ = std::chrono::steady_clock::now();
    std::function<std::vector<InFlightDownload>()> in_flight_probe_;
    std::function<std::optional<std::size_t>()> columns_probe_;
    std::size_t drawn_width_ = 0;   // characters of the progress line on screen
    bool output_closed_ = false;    // standard output went away: write nothing more
    bool finished_ = false;
    std::thread ticker_;            // on a terminal only; joined by finish()
};

}  // namespace dorazo::cli
