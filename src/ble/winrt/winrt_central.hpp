// The BLE central on Windows: the Windows Runtime's Bluetooth LE classes, reached through our own
// declarations (abi.hpp). makeNativeCentral() gives the system's; tests hand in fake classes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "ble/central.hpp"
#include "ble/winrt/abi.hpp"

namespace ambla::ble::winrt {

// How runtime classes are reached: RoGetActivationFactory in the product, fakes in tests. The
// watcher's factory is asked for IActivationFactory, the others for their statics interface.
using ActivationFactory = std::function<HRESULT(const wchar_t* runtimeClass, REFIID iid, void** factory)>;

ActivationFactory systemActivation();

struct Timing {
    std::chrono::milliseconds connectLimit{10'000};     // the link must be up within this
    std::chrono::milliseconds operationLimit{10'000};   // each GATT discovery, subscription or write
    std::chrono::milliseconds unreachablePause{250};    // between two service reads while out of reach
    std::chrono::milliseconds watcherStopWait{2'000};   // for the watcher's Stopped event
    std::chrono::milliseconds unsubscribeLimit{1'000};  // the courtesy CCCD write at release
};

std::unique_ptr<Central> makeCentral(ActivationFactory activation, Timing timing = {});

}  // namespace ambla::ble::winrt
