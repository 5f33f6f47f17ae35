#include "patcher/run_shares.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace dorazo {

namespace {

// The fixed shares, in percent of the bar; the parts that move bytes share
// the rest.
constexpr double FILE_LIST_SHARE = 2.0;
constexpr double INSTALLATION_SHARE = 2.0;
constexpr double UPKEEP_SHARE = 1.0;
constexpr double BYTES_SHARE = 100.0 - FILE_LIST_SHARE - INSTALLATION_SHARE - UPKEEP_SHARE;

constexpr std::size_t PART_COUNT = 6;

// Each part's weight, in the order of RunPart.
std::array<double, PART_COUNT> weights(const RunWork& work) {
    const double validation = static_cast<double>(work.validation_bytes);
    const double comparison = static_cast<double>(work.comparison_bytes.value_or(0));
    const double downloads = work.download_bytes
                                 ? static_cast<double>(*work.download_bytes)
                                 : std::max(validation + comparison, static_cast<double>(work.foreseen_download_bytes));
    const double bytes = validation + comparison + downloads;
    // Nothing read and the downloads not known yet: they may still come and
    // keep the bytes' share of the bar.
    if (bytes <= 0.0 && !work.download_bytes) {
        return {0.0, FILE_LIST_SHARE, 0.0, BYTES_SHARE, INSTALLATION_SHARE, UPKEEP_SHARE};
    }
    const auto byte_share = [&](double part) { return bytes > 0.0 ? BYTES_SHARE * part / bytes : 0.0; };
    return {byte_share(validation), FILE_LIST_SHARE,    byte_share(comparison),
            byte_share(downloads),  INSTALLATION_SHARE, UPKEEP_SHARE};
}

}  // namespace

double run_percent(const RunWork& work, RunPart part, double done, double shown) {
    const std::array<double, PART_COUNT> weight = weights(work);
    const auto index = static_cast<std::size_t>(part);
    double from_here = 0.0;  // this part's weight and the weights of the parts after it
    for (std::size_t later = index; later < PART_COUNT; ++later) {
        from_here += weight[later];
    }
    const double start = std::clamp(std::isfinite(shown) ? shown : 0.0, 0.0, 100.0);
    const double fraction = std::clamp(std::isfinite(done) ? done : 0.0, 0.0, 1.0);
    if (from_here <= 0.0) {
        return start;
    }
    return std::min(100.0, start + (100.0 - start) * weight[index] * fraction / from_here);
}

}  // namespace dorazo
