// The -v console: tells on standard error what the link does (search, connection to which
// treadmill, loss, errors) and which browsers come and go. The entry puts it between the link
// manager and the hub, and hands it to the hub as the watcher of browsers.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "ble/link.hpp"
#include "channel/hub.hpp"

namespace ambla::app {

class Narrator final : public ble::LinkEvents, public BrowserWatcher {
public:
    explicit Narrator(ble::LinkEvents& inner) : inner(inner) {}

    // Each publication goes on unchanged, then the link's part of it is told.
    void publishState(const ble::BleState& state) override;
    void publishLog(std::string_view level, std::string_view message) override;
    void publishFrame(std::span<const std::uint8_t> value) override;

    void browserArrived(std::string_view peer, std::size_t count) override;
    void browserLeft(std::string_view peer, std::size_t count) override;

private:
    ble::LinkEvents& inner;
    std::mutex mu;  // guards lastStatus; never held while a line is written
    std::string lastStatus;
};

}  // namespace ambla::app
