/*
 * Gives runtime codes the French wording that failures carry, and converts Bluetooth addresses in
 * both directions. The two lookups return string literals, which callers need not free, and fall
 * back to a general text for codes they do not list. The two Error builders rely on hresultText
 * for the runtime's own errors.
 */
#include "ble/winrt/winrt_text.hpp"

namespace ambla::ble::winrt {

const char* bluetoothErrorText(BluetoothError error) {
    switch (error) {
        // scanAdvertisements passes this code when the watcher stops without reporting an error.
        case BluetoothError::Success:
            return "le système a arrêté la recherche";
        case BluetoothError::RadioNotAvailable:
            return "radio Bluetooth indisponible (éteinte ou absente)";
        case BluetoothError::ResourceInUse:
            return "adaptateur Bluetooth occupé";
        case BluetoothError::DeviceNotConnected:
            return "appareil non connecté";
        case BluetoothError::DisabledByPolicy:
            return "Bluetooth désactivé par une stratégie";
        case BluetoothError::NotSupported:
            return "non pris en charge par l'adaptateur Bluetooth";
        case BluetoothError::DisabledByUser:
            return "Bluetooth désactivé par l'utilisateur";
        case BluetoothError::ConsentRequired:
            return "autorisation Bluetooth nécessaire";
        case BluetoothError::TransportNotSupported:
            return "transport non pris en charge";
        default:
            return "erreur Bluetooth du système";
    }
}

const char* gattStatusText(GattCommunicationStatus status) {
    switch (status) {
        case GattCommunicationStatus::Unreachable:
            return "appareil injoignable";
        case GattCommunicationStatus::ProtocolError:
            return "erreur de protocole GATT";
        case GattCommunicationStatus::AccessDenied:
            return "accès refusé";
        // Success would land here too, so the text only makes sense for a failed exchange.
        default:
            return "échec GATT";
    }
}

Error operationError(const AsyncOutcome& outcome, std::chrono::milliseconds limit) {
    if (outcome.kind == AsyncOutcome::timedOut) {
        // Rounds up to whole seconds, so a short positive limit never reads as 0 s: 250 ms gives
        // 1, 1000 ms gives 1, 1500 ms gives 2.
        return Error{"délai dépassé (" + std::to_string((limit.count() + 999) / 1000) + " s)"};
    }
    return Error{hresultText(outcome.error)};
}

std::uint64_t addressValue(const DeviceAddress& address) {
    std::uint64_t value = 0;
    // The first byte ends up most significant: 01 02 03 04 05 06 becomes 0x010203040506. The
    // random flag is not part of the value.
    for (std::uint8_t byte : address.bytes) value = value << 8 | byte;
    return value;
}

DeviceAddress deviceAddress(std::uint64_t value, bool random) {
    DeviceAddress address;
    // Fills from the last byte, taking the lowest eight bits each time, which reverses
    // addressValue. Bits above the 48th are ignored.
    for (int i = 5; i >= 0; --i) {
        address.bytes[i] = static_cast<std::uint8_t>(value & 0xFF);
        value >>= 8;
    }
    address.random = random;
    return address;
}

Error describedFailure(const std::string& what, HRESULT hr) {
    return Error{what + " : " + hresultText(hr)};
}

}  // namespace ambla::ble::winrt
