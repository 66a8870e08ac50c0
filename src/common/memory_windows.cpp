#include "common/memory.hpp"

namespace ambla {

// The Windows heap decommits large free ranges by itself; there is no trim to ask for.
void returnFreeMemory() {}

}  // namespace ambla
