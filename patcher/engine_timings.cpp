/*
 * Holds one process-wide EngineTimings behind a mutex; each read returns a copy and each set
 * replaces it whole.
 */
#include "patcher/engine_timings.h"

#include <mutex>

namespace dorazo {

namespace {

std::mutex timings_mutex;
EngineTimings timings_in_force;

}  // namespace

EngineTimings engine_timings() {
    std::lock_guard guard(timings_mutex);
    return timings_in_force;
}

void set_engine_timings(const EngineTimings& timings) {
    std::lock_guard guard(timings_mutex);
    timings_in_force = timings;
}

}  // namespace dorazo
