#include "common/memory.hpp"

// <malloc.h> also brings <features.h>, which is what defines __GLIBC__: tested before any libc
// header, the condition below is always false and the trim silently left out.
#include <malloc.h>

namespace ambla {

void returnFreeMemory() {
#if defined(__GLIBC__)
    // glibc keeps freed blocks in its arenas (one per thread that allocated); without a trim a
    // burst of sessions leaves the process at its peak size.
    malloc_trim(0);
#endif
}

bool threadsKeepFreedMemory() {
#if defined(__GLIBC__)
    // glibc has no call that empties a thread's cache: it is emptied into the arenas when the
    // thread ends (and a new thread takes over the arena the ended one left).
    return true;
#else
    return false;
#endif
}

}  // namespace ambla
