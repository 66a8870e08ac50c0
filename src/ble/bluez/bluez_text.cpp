/*
 * Pure text conversions between BlueZ's strings and the client's own types, with no D-Bus calls
 * and no shared state. Addresses, characteristic flags and GATT object paths are parsed into
 * values, with an empty result for an address or path that does not fit. Device names are filtered
 * so that an address posing as a name is not shown, and D-Bus errors become French sentences.
 */
#include "ble/bluez/bluez_text.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

#include "common/text.hpp"

namespace ambla::ble::bluez {

// Accepts exactly six two-digit hex pairs joined by colons, 6 × 2 + 5 = 17 characters. Bytes are
// stored in written order: a text starting with "A4" gives bytes[0] = 10 × 16 + 4 = 164.
std::optional<DeviceAddress> parseAddress(std::string_view text, std::string_view addressType) {
    if (text.size() != 17) return std::nullopt;
    DeviceAddress address;
    for (std::size_t i = 0; i < 6; ++i) {
        const int high = hexDigitValue(text[i * 3]);
        const int low = hexDigitValue(text[i * 3 + 1]);
        // The colon is checked only after the first five pairs; for i = 5 the index would be 17,
        // one past the end.
        if (high < 0 || low < 0 || (i < 5 && text[i * 3 + 2] != ':')) return std::nullopt;
        address.bytes[i] = static_cast<std::uint8_t>(high * 16 + low);
    }
    // Any other type, an empty one included, counts as not random.
    address.random = addressType == "random";
    return address;
}

// Bits are combined with OR, so order and repeats do not matter: "read" and "broadcast" give 0x03.
// A flag missing from the table adds nothing.
std::uint32_t propertyBits(const std::vector<std::string>& flags) {
    static constexpr std::array<std::pair<std::string_view, std::uint32_t>, 8> kBits{{
        {"broadcast", 0x01},
        {"read", 0x02},
        {"write-without-response", kPropWriteWithoutResponse},
        {"write", kPropWrite},
        {"notify", kPropNotify},
        {"indicate", kPropIndicate},
        {"authenticated-signed-writes", 0x40},
        {"extended-properties", 0x80},
    }};
    std::uint32_t bits = 0;
    for (const auto& flag : flags) {
        for (const auto& [name, bit] : kBits) {
            // Whole names are compared, so "write-without-response" does not also set the bit of
            // "write".
            if (flag == name) bits |= bit;
        }
    }
    return bits;
}

// Reads the handle from the last path element: "/service000a/char000b" gives "char000b", whose
// digits add up to 11.
std::optional<unsigned> handleFromPath(std::string_view path) {
    const auto slash = path.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // bluetoothd names GATT objects "service%04x", "char%04x" and "desc%04x".
    for (const std::string_view prefix : {"service", "char", "desc"}) {
        // The exact length means four digits follow the prefix, so the value cannot exceed 0xFFFF.
        if (last.size() != prefix.size() + 4 || last.substr(0, prefix.size()) != prefix) continue;
        unsigned value = 0;
        for (const char c : last.substr(prefix.size())) {
            const int digit = hexDigitValue(c);
            if (digit < 0) return std::nullopt;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        return value;
    }
    return std::nullopt;
}

// Prefers the device's own name. BlueZ fills Alias with the address, written with dashes, when a
// device has no name; such an alias is no name at all. For AA:BB:CC:DD:EE:FF, the alias
// "AA-BB-CC-DD-EE-FF" therefore gives an empty result, in either letter case, while any other
// alias is returned.
std::string advertisedName(const std::optional<std::string>& name, const std::optional<std::string>& alias,
                           std::string_view address) {
    if (name && !name->empty()) return *name;
    if (!alias || alias->empty()) return {};
    std::string standIn(address);
    std::replace(standIn.begin(), standIn.end(), ':', '-');
    if (equalFoldAscii(*alias, standIn)) {
        return {};
    }
    return *alias;
}

bool isTimeout(std::string_view name, std::string_view message) {
    if (name == "org.freedesktop.DBus.Error.Timeout" || name == "org.freedesktop.DBus.Error.TimedOut") return true;
    // sd-bus reports its own reply time-out as NoReply; the bus daemon uses the same name
    // when the peer leaves without answering, which is not a time-out.
    return name == "org.freedesktop.DBus.Error.NoReply" && message.find("disconnected") == std::string_view::npos;
}

// Looks the error name up in a fixed table, and falls back to a general text that carries the raw
// name so an unlisted error can still be identified.
std::string describeError(std::string_view name, std::string_view message) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kTexts{{
        {"org.bluez.Error.NotReady", "l'adaptateur Bluetooth n'est pas prêt (est-il allumé ?)"},
        {"org.bluez.Error.InProgress", "une opération du même genre est déjà en cours"},
        {"org.bluez.Error.Failed", "échec signalé par BlueZ"},
        {"org.bluez.Error.NotPermitted", "opération refusée par l'appareil"},
        {"org.bluez.Error.NotAuthorized", "opération non autorisée"},
        {"org.bluez.Error.NotSupported", "opération non prise en charge"},
        {"org.bluez.Error.NotConnected", "l'appareil n'est pas connecté"},
        {"org.bluez.Error.AlreadyConnected", "l'appareil est déjà connecté"},
        {"org.bluez.Error.AlreadyExists", "déjà fait"},
        {"org.bluez.Error.DoesNotExist", "BlueZ ne connaît plus cet appareil"},
        {"org.bluez.Error.InvalidArguments", "paramètres refusés par BlueZ"},
        {"org.bluez.Error.InvalidValueLength", "longueur refusée par l'appareil"},
        {"org.bluez.Error.InvalidOffset", "position refusée par l'appareil"},
        {"org.bluez.Error.ConnectionAttemptFailed", "la tentative de connexion a échoué"},
        {"org.bluez.Error.AuthenticationFailed", "authentification refusée"},
        {"org.bluez.Error.AuthenticationRejected", "authentification refusée"},
        {"org.bluez.Error.AuthenticationCanceled", "authentification annulée"},
        {"org.freedesktop.DBus.Error.ServiceUnknown",
         "bluetoothd ne tourne pas (le service org.bluez est absent du bus système)"},
        {"org.freedesktop.DBus.Error.NameHasNoOwner",
         "bluetoothd ne tourne pas (le service org.bluez est absent du bus système)"},
        {"org.freedesktop.DBus.Error.AccessDenied",
         "accès à BlueZ refusé par la politique D-Bus (l'utilisateur doit être dans le groupe bluetooth)"},
        {"org.freedesktop.DBus.Error.UnknownObject", "objet BlueZ introuvable (l'appareil ou l'adaptateur a disparu)"},
        {"org.freedesktop.DBus.Error.UnknownMethod", "méthode inconnue de ce BlueZ (version trop ancienne ?)"},
        {"org.freedesktop.DBus.Error.Disconnected", "connexion au bus système perdue"},
        {"org.freedesktop.DBus.Error.NoReply", "bluetoothd a quitté le bus sans répondre"},
    }};
    // Must come before the table: NoReply is listed there as bluetoothd having left the bus, which
    // would be the wrong text for a reply that merely came too late.
    if (isTimeout(name, message)) return "BlueZ n'a pas répondu à temps";
    std::string text;
    for (const auto& [known, french] : kTexts) {
        if (name == known) text = french;
    }
    // An unlisted name is quoted after "erreur D-Bus"; an empty one gives "erreur D-Bus inconnue".
    if (text.empty()) {
        text = "erreur D-Bus ";
        text += name.empty() ? std::string_view("inconnue") : name;
    }
    // BlueZ's own words help when searching for the cause ("le-connection-abort-by-local").
    if (!message.empty() && name.rfind("org.bluez.", 0) == 0) {
        // Failed with that message reads "échec signalé par BlueZ : le-connection-abort-by-local".
        // Messages under names outside org.bluez are left out.
        text += " : ";
        text += message;
    }
    return text;
}

}  // namespace ambla::ble::bluez
