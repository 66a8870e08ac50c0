// Gives the memory the allocator keeps free back to the system. Called when a burst of
// connections is over, so that the bridge's size comes back near its idle level.
#pragma once

namespace ambla {

void returnFreeMemory();

}  // namespace ambla
