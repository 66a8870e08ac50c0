/*
 * Counts the calling thread's affinity mask, falling back on the hardware count.
 */
#include "common/cores.hpp"

#include <sched.h>

#include <thread>

namespace ambla {

int usableCores() {
    cpu_set_t allowed;
    // The call fails if the kernel's mask outgrows cpu_set_t's 1024 CPUs.
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) > 0) return CPU_COUNT(&allowed);
    const unsigned machine = std::thread::hardware_concurrency();
    // hardware_concurrency() gives 0 when unknown.
    return machine > 0 ? static_cast<int>(machine) : 1;
}

}  // namespace ambla
