// What the walk keeper tells those who follow the belt and the walk (the pages' channel, FTMS,
// MQTT). Every call comes from the keeper's own thread, in order, never under a lock of its.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ble/link.hpp"
#include "pad/status.hpp"
#include "walks/record.hpp"

namespace ambla::walks {

// One trusted status frame, with the treadmill it came from.
struct BeltReading {
    pad::Status status;  // speed, distance, steps, kcal, duration, belt state, maximum speed
    std::string device;  // the treadmill's advertised name
    std::string address;
};

class WalkObserver {
public:
    virtual ~WalkObserver() = default;
    virtual void statusRead(const BeltReading&) {}
    // The link's state changed (searching, connected, lost…).
    virtual void linkChanged(const ble::BleState&) {}
    // The walk in progress changed (at most about once a second), or ended (none).
    virtual void walkChanged(const std::optional<LiveWalk>&) {}
    // `kept` is false for a walk too short to keep.
    virtual void walkEnded(const WalkRecord&, bool /*kept*/) {}
    // A problem with the store, in French, for the pages: walks are kept in memory meanwhile.
    virtual void storeProblem(std::string_view) {}
};

}  // namespace ambla::walks
