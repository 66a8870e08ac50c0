// Waiting in a test for a state, never for a length of time: eventually() polls a condition
// until it holds or a deadline that a machine busy with other builds still meets has passed.
// Used by the unit tests and the Windows tests.
#pragma once

#include <chrono>
#include <thread>

namespace ambla::test {

// True once `condition` holds; false when it still does not at `limit`. The condition is asked
// once more at the deadline, so that a last step that came late is not lost.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace ambla::test
