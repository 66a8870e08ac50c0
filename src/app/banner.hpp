// The start-up banner: where to open the page, whether Bluetooth is ready, and a QR code of
// the first network address. Printed once by the entry once the listener is open.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ble/link.hpp"

namespace ambla::app {

struct BannerInputs {
    unsigned port = 0;
    ble::BleState state;
    std::vector<std::string> urls;
    bool terminal = false;  // draw the QR code rather than the plain address
    const char* firewallLine = nullptr;
    bool loopbackOnly = false;              // the listener takes this computer's connections only
    std::optional<std::string> simulation;  // what stands in for Bluetooth, when it is simulated
};

std::string bannerText(const BannerInputs& inputs);
void banner(unsigned port, const ble::BleState& state, bool loopbackOnly, std::optional<std::string> simulation);

}  // namespace ambla::app
