#include "common/memory.hpp"

namespace ambla {

// The Windows heap decommits large free ranges by itself; there is no trim to ask for.
void returnFreeMemory() {}

// Its low-fragmentation heap keeps no cache of freed blocks per thread.
bool threadsKeepFreedMemory() { return false; }

}  // namespace ambla
