// One step of the program's end, waited for within a time bound. Used by the entry on its way
// out; the step runs on a thread of the call's own, joined when the step ends in time.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace ambla::app {

// Runs `step` and waits for it at most `bound`. When it ends in time its thread is joined and
// the call returns. Otherwise the log says that `what` did not end within the bound and the
// process ends at once (exit status 1), the step still running: past the bound, nothing the
// process still holds is worth waiting for.
void endWithin(std::chrono::milliseconds bound, std::string_view what, std::function<void()> step);

}  // namespace ambla::app
