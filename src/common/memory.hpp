// Gives the memory the allocator keeps free back to the system. Called when a burst of
// connections is over, so that the bridge's size comes back near its idle level.
#pragma once

namespace ambla {

void returnFreeMemory();

// Whether each thread keeps some of the memory it frees in a cache of its own, which no trim
// reaches and only the thread's end gives back (glibc's tcache: up to 7 blocks of each small
// size). Scattered through the memory a burst freed, those blocks keep their pages resident:
// the server then replaces the threads that served the burst before giving memory back.
bool threadsKeepFreedMemory();

}  // namespace ambla
