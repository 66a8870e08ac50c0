/*
 * Races a step on its own thread against a time bound, using a future that is fulfilled only after
 * the step returns; the caller then either joins the thread or ends the process.
 */
#include "app/end_within.hpp"

#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "common/log.hpp"

namespace ambla::app {

void endWithin(std::chrono::milliseconds bound, std::string_view what, std::function<void()> step) {
    std::promise<void> ended;
    auto endedSeen = ended.get_future();
    std::thread runner([&step, &ended] {
        step();
        ended.set_value();
    });
    if (endedSeen.wait_for(bound) == std::future_status::ready) {
        runner.join();
        return;
    }
    // The runner still uses this frame: the process ends here, without unwinding it.
    logLine("arrêt : " + std::string(what) + " n'a pas fini en " + std::to_string(bound.count()) +
            " ms ; fin immédiate");
    // _Exit need not flush stdio buffers, so pending output is written out by hand.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

}  // namespace ambla::app
