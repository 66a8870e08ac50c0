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
    std::vector<std::string> urls;  // "http://192.168.1.20:8080", the first one offered to phones
    bool terminal = false;  // draw the QR code rather than the plain address
    const char* firewallLine = nullptr;
    bool loopbackOnly = false;              // the listener takes this computer's connections only
    std::optional<std::string> simulation;  // what stands in for Bluetooth, when it is simulated
    std::string pairingCode;                // shown as "K7F2-9QXD"; empty when pairing is off
    std::string fitness;                    // how fitness apps see the treadmill; empty with -ftms off
};

std::string bannerText(const BannerInputs& inputs);
// The URL with the code in its fragment ("http://192.168.1.20:8080/#code=K7F2-9QXD"): scanned,
// it pairs the phone, and a fragment never travels to a server or in a Referer.
std::string withPairingCode(const std::string& url, const std::string& shownCode);
// The first network URL carries the pairing code in its fragment, which never leaves the phone;
// without a terminal (a journal) the code is also written out beside the plain address.
void banner(unsigned port, const ble::BleState& state, bool loopbackOnly, std::optional<std::string> simulation,
            const std::string& pairingCode, const std::string& fitness);

}  // namespace ambla::app
