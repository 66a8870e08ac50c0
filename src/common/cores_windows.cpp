#include "common/cores.hpp"

#include <thread>

namespace ambla {

// The machine's cores: a process's group affinity is seldom narrowed on a PC, and the pool's
// bounds (2 to 4 threads) hold either way.
int usableCores() {
    const unsigned machine = std::thread::hardware_concurrency();
    return machine > 0 ? static_cast<int>(machine) : 1;
}

}  // namespace ambla
