#include "common/memory.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ambla {

void returnFreeMemory() {
#if defined(__GLIBC__)
    // glibc keeps freed blocks in its arenas (one per thread that allocated); without a trim a
    // burst of sessions leaves the process at its peak size.
    malloc_trim(0);
#endif
}

}  // namespace ambla
