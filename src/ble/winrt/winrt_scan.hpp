// One search for advertisements with the runtime's watcher. The watcher's callbacks only queue
// what they hear; the calling thread (the search's own) describes each report and hands it on.
#pragma once

#include <chrono>
#include <stop_token>

#include "ble/central.hpp"
#include "ble/winrt/runtime.hpp"

namespace ambla::ble::winrt {

// Runs until `stop` is requested (then ok) or the system ends the search (its reason).
// `watcherStopWait` bounds the wait for the watcher's Stopped event on the way out.
Status scanAdvertisements(IActivationFactory* watcherFactory, const ScanHandler& onResult, std::stop_token stop,
                          std::chrono::milliseconds watcherStopWait);

}  // namespace ambla::ble::winrt
