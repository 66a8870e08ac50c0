// What the rest of the bridge sees of the Bluetooth link: its state record, the control
// interface the HTTP front drives, and the publication interface the channel's hub implements.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace ambla::ble {

// The link as browsers see it. Field order is the order of the JSON members, and each
// field's name is its member's name.
struct BleState {
    bool Available = false;
    std::string Status = "idle";  // "idle", "scanning", "connecting", "connected" or "error"
    std::string Device;
    std::string Address;
    std::string Transport;
    std::string Service;
    std::string Notify;
    std::string Write;
    std::string Error;

    bool operator==(const BleState&) const = default;
};

// Driven by /api/info and the WebSocket sessions. Nothing here blocks its caller.
class LinkControl {
public:
    virtual ~LinkControl() = default;
    virtual BleState info() = 0;
    // Told, instead of every browser, the state as it is when a connect finds the link busy
    // (an attempt under way or a treadmill connected); on a thread of the link's.
    using BusyAnswer = std::function<void(const BleState&)>;
    // Both are carried out in the order they were called, one after the other. A connect that
    // finds the link busy changes nothing: `busy` is told the state; without it, the state is
    // published again to everyone.
    virtual void connect(BusyAnswer busy = {}) = 0;
    virtual void disconnect() = 0;
    // Who sends a write: the writes of one sender share a few places of the link's queue, so
    // that no one fills it; 0 is nobody in particular.
    using WriteSender = std::uint64_t;
    // Writes bytes to the treadmill; done runs exactly once with the outcome, on a thread of
    // the link's (or at once when there is nothing to write to). A caller that waits for done
    // before its next write keeps its writes in order. A stop or a pause is never refused as
    // busy: it goes ahead of the writes waiting.
    virtual void write(std::vector<std::uint8_t> bytes, std::function<void(Status)> done,
                       WriteSender sender = 0) = 0;
};

// Where the link publishes. Calls may come from several threads; states and their log lines
// come in the order they happened, frames as the platform delivers them.
class LinkEvents {
public:
    virtual ~LinkEvents() = default;
    virtual void publishState(const BleState& state) = 0;
    virtual void publishLog(std::string_view level, std::string_view message) = 0;  // level "i" or "!"
    virtual void publishFrame(std::span<const std::uint8_t> value) = 0;
};

}  // namespace ambla::ble
