#pragma once
// The progress bar's shares of a patch run. The parts that read or fetch
// bytes share most of the bar in proportion to their bytes; fetching the
// file list, the installation and the upkeep have small fixed shares. The
// command line shows the same figure as the window.

#include <cstdint>
#include <optional>

namespace dorazo {

// The parts of a run, in the order they run.
enum class RunPart { validation, file_list, comparison, downloads, installation, upkeep };

// What a run has to do, as far as it knows when a part starts.
struct RunWork {
    // Read by the first-use validation; 0 when the run does not validate.
    std::uint64_t validation_bytes = 0;
    // Read by the comparison: the listed files the digest cache cannot answer.
    // Until the comparison has told, nullopt: planned as none.
    std::optional<std::uint64_t> comparison_bytes;
    // To download. Until the comparison has told, nullopt: planned as much
    // as the bytes read before it, or as the foreseen downloads where they
    // are more, so that the reading never takes the whole bar from downloads
    // that are still to come; with nothing read, as the bytes' whole share.
    std::optional<std::uint64_t> download_bytes;
    // Until the comparison has told: the downloads the run foresees (a
    // first use's client missing most of its files), planned when they
    // outweigh the bytes read before them.
    std::uint64_t foreseen_download_bytes = 0;
};

// The run's percentage (0 to 100) with `part` `done` (0 to 1) of the way
// through. `shown` is what the bar showed when `part` started: the part and
// the parts after it share what is left above it in proportion to their
// shares, so the figure never goes back when the work turns out other than
// planned, and what a part was planned to leave is given to the parts after it.
[[nodiscard]] double run_percent(const RunWork& work, RunPart part, double done, double shown);

}  // namespace dorazo
