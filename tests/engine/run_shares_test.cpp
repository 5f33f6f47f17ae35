// The run's percentage: the parts' shares of the bar follow the bytes they
// read and download, the fixed parts keep small shares, and a part never
// takes the bar below what it shows.
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "patcher/run_shares.h"

namespace dorazo::test {
namespace {

constexpr std::uint64_t GB = 1024ULL * 1024 * 1024;
constexpr std::optional<std::uint64_t> UNKNOWN;

RunWork work_of(std::uint64_t validation, std::optional<std::uint64_t> comparison,
                std::optional<std::uint64_t> download, std::uint64_t foreseen = 0) {
    RunWork work;
    work.validation_bytes = validation;
    work.comparison_bytes = comparison;
    work.download_bytes = download;
    work.foreseen_download_bytes = foreseen;
    return work;
}

TEST(RunShares, follow_the_bytes_of_each_part_within_what_the_bar_has_left) {
    const RunWork nothing_to_do = work_of(0, 0, 0);
    const RunWork empty_client = work_of(0, 0, 4 * GB);
    // A first use before the list is read, on a whole client and on one that
    // lacks most of its files.
    const RunWork first_use_unknown = work_of(8 * GB, UNKNOWN, UNKNOWN);
    const RunWork first_use_foreseen = work_of(GB, UNKNOWN, UNKNOWN, 99 * GB);
    const RunWork damaged_client = work_of(8 * GB, 0, 8 * GB);
    const RunWork daily = work_of(0, GB / 1024, GB - GB / 1024);
    const struct {
        std::string what;
        RunWork work;
        RunPart part;
        double done;
        double shown;
        double expected;
    } cases[] = {
        // An empty client: nothing to read, the downloads span the bar but
        // the fixed shares of the list, the installation and the upkeep.
        {"empty client, list fetched", empty_client, RunPart::file_list, 1.0, 0.0, 2.0},
        {"empty client, comparison reads nothing", empty_client, RunPart::comparison, 1.0, 2.0, 2.0},
        {"empty client, downloads half done", empty_client, RunPart::downloads, 0.5, 2.0, 49.5},
        {"empty client, downloads done", empty_client, RunPart::downloads, 1.0, 2.0, 97.0},
        {"empty client, installed", empty_client, RunPart::installation, 1.0, 97.0, 99.0},
        {"empty client, upkeep done", empty_client, RunPart::upkeep, 1.0, 99.0, 100.0},
        // First use before the list is read: downloads still to come keep
        // half of the bytes' share.
        {"first use, validation done", first_use_unknown, RunPart::validation, 1.0, 0.0, 47.5},
        {"first use, validation a quarter done", first_use_unknown, RunPart::validation, 0.25, 0.0, 11.875},
        {"first use, most files missing", first_use_foreseen, RunPart::validation, 1.0, 0.0, 0.95},
        // A daily run fetching its list: nothing known yet, the list keeps its small share.
        {"daily, list fetched", work_of(0, UNKNOWN, UNKNOWN), RunPart::file_list, 1.0, 0.0, 2.0},
        // Reading and downloading as many bytes: halves of what is left.
        {"damaged client, downloads start", damaged_client, RunPart::downloads, 0.0, 49.5, 49.5},
        {"damaged client, downloads done", damaged_client, RunPart::downloads, 1.0, 49.5, 49.5 + 50.5 * 47.5 / 50.5},
        // A daily run the digest cache answers: the comparison barely moves the bar.
        {"daily, comparison done", daily, RunPart::comparison, 1.0, 2.0, 2.0 + 98.0 * (95.0 / 1024) / 98.0},
        // Nothing to read or download: the fixed parts share the bar.
        {"nothing to do, list fetched", nothing_to_do, RunPart::file_list, 1.0, 0.0, 40.0},
        {"nothing to do, comparison done", nothing_to_do, RunPart::comparison, 1.0, 40.0, 40.0},
        {"nothing to do, installed", nothing_to_do, RunPart::installation, 1.0, 40.0, 80.0},
        // The bar ahead of the plan: the part takes its share of what is left above it.
        {"bar ahead, downloads done", empty_client, RunPart::downloads, 1.0, 60.0, 60.0 + 40.0 * 95.0 / 98.0},
        {"bar full", empty_client, RunPart::downloads, 0.5, 100.0, 100.0},
        // Reports out of range count as their nearest end.
        {"done past the end", empty_client, RunPart::downloads, 1.5, 2.0, 97.0},
        {"done below 0", empty_client, RunPart::downloads, -1.0, 2.0, 2.0},
        {"done not a number", empty_client, RunPart::downloads, std::nan(""), 2.0, 2.0},
        {"shown not a number", empty_client, RunPart::file_list, 1.0, std::nan(""), 2.0},
        {"shown past 100", empty_client, RunPart::file_list, 1.0, 250.0, 100.0},
    };
    for (const auto& [what, work, part, done, shown, expected] : cases) {
        EXPECT_NEAR(run_percent(work, part, done, shown), expected, 1e-9) << what;
    }
}

TEST(RunShares, never_go_back_as_a_run_walks_its_parts) {
    // Each part from its start to its end, starting where the last one ended.
    for (const RunWork& work : {work_of(3 * GB, UNKNOWN, UNKNOWN), work_of(3 * GB, GB, 0), work_of(0, 7, 5 * GB)}) {
        double shown = 0.0;
        for (const RunPart part : {RunPart::validation, RunPart::file_list, RunPart::comparison, RunPart::downloads,
                                   RunPart::installation, RunPart::upkeep}) {
            double part_shown = shown;
            for (int step = 0; step <= 10; ++step) {
                const double percent = run_percent(work, part, step / 10.0, shown);
                EXPECT_GE(percent, part_shown);
                part_shown = percent;
            }
            shown = part_shown;
        }
        EXPECT_NEAR(shown, 100.0, 1e-9) << "every part done fills the bar";
    }
}

}  // namespace
}  // namespace dorazo::test
