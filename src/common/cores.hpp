// How many processor cores this process may run on; the HTTP server sizes its pool by it.
#pragma once

namespace ambla {

// On Linux the cores of the process's affinity (a bridge confined to two cores by taskset or a
// container runs on two, whatever the machine holds); elsewhere the machine's. At least 1.
int usableCores();

}  // namespace ambla
