/*
 * Formats a device address as colon-separated hex digits.
 */
#include "ble/central.hpp"

#include "common/text.hpp"

namespace ambla::ble {

std::string DeviceAddress::text() const {
    std::string out;
    // Six digit pairs and five colons: 12 + 5 = 17.
    out.reserve(17);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out += ':';
        out += hexDigit(bytes[i] >> 4, true);
        out += hexDigit(bytes[i], true);
    }
    return out;
}

}  // namespace ambla::ble
