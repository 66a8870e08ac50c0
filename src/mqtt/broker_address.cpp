/*
 * Turns the broker URL into a BrokerAddress and back into text fit for a log. The parser works
 * inwards on one shrinking view: scheme, trailing slash, user information, then host and port,
 * each step cutting off what it has read. The first problem ends it with an Error carrying a
 * French message, so a caller never gets a half-filled address.
 */
#include "mqtt/broker_address.hpp"

#include <charconv>

#include "common/text.hpp"

namespace ambla::mqtt {
namespace {

// Percent-decoding of the user information; nothing else of the URL is encoded.
Expected<std::string> percentDecoded(std::string_view text) {
    // "%40" gives 4 * 16 + 0 = 64, which is '@'. A '%' with fewer than two characters after it is
    // an error rather than literal text.
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) {
            return Error{"adresse MQTT invalide : « % » doit être suivi de deux chiffres hexadécimaux"};
        }
        int high = hexDigitValue(text[i + 1]);
        int low = hexDigitValue(text[i + 2]);
        if (high < 0 || low < 0) {
            return Error{"adresse MQTT invalide : « % » doit être suivi de deux chiffres hexadécimaux"};
        }
        out += static_cast<char>(high * 16 + low);
        // Skips the two digits; the loop's own ++i then passes the '%'.
        i += 2;
    }
    return out;
}

}  // namespace

std::string BrokerAddress::display() const {
    // Appended piece by piece: g++ 12 warns falsely (-Wrestrict) on "[" + host + "]".
    std::string text = tls ? "mqtts://" : "mqtt://";
    if (!user.empty()) text.append(user).append("@");
    // The parser stores an IPv6 host without its brackets, so they are put back here to keep its
    // colons apart from the port's.
    const bool literalV6 = host.find(':') != std::string::npos;
    if (literalV6) text.append("[");
    text.append(host);
    if (literalV6) text.append("]");
    text.append(":").append(std::to_string(port));
    return text;
}

Expected<BrokerAddress> parseBrokerAddress(std::string_view url) {
    BrokerAddress address;
    if (url.starts_with("mqtt://")) {
        url.remove_prefix(7);
    } else if (url.starts_with("mqtts://")) {
        url.remove_prefix(8);
        address.tls = true;
        // Replaces the default 1883; a port written in the URL overrides either value further
        // down.
        address.port = 8883;
    } else {
        return Error{"adresse MQTT invalide : elle commence par mqtt:// ou mqtts://"};
    }
    if (url.ends_with("/")) url.remove_suffix(1);
    // Tested before the user information is split off, so a '/' or '?' in a password has to be
    // written as %2F or %3F.
    if (url.find('/') != std::string_view::npos || url.find('?') != std::string_view::npos) {
        return Error{"adresse MQTT invalide : ni chemin ni paramètres après l'hôte"};
    }

    // User information ends at the last '@', so that an unencoded '@' in a password still works.
    if (auto at = url.rfind('@'); at != std::string_view::npos) {
        std::string_view userInfo = url.substr(0, at);
        url.remove_prefix(at + 1);
        std::string_view user = userInfo;
        std::string_view password;
        bool hasPassword = false;
        // The first ':' separates the two, so "a:b:c" gives user "a" and password "b:c". Splitting
        // comes before decoding, so that an encoded %3A in the user name is not taken for the
        // separator.
        if (auto colon = userInfo.find(':'); colon != std::string_view::npos) {
            user = userInfo.substr(0, colon);
            password = userInfo.substr(colon + 1);
            hasPassword = true;
        }
        auto decodedUser = percentDecoded(user);
        if (!decodedUser) return decodedUser.error();
        auto decodedPassword = percentDecoded(password);
        if (!decodedPassword) return decodedPassword.error();
        if (decodedUser->empty()) return Error{"adresse MQTT invalide : nom d'utilisateur vide avant « @ »"};
        address.user = *decodedUser;
        if (hasPassword) address.password = *decodedPassword;
    }

    std::string_view portText;
    if (url.starts_with("[")) {
        auto close = url.find(']');
        if (close == std::string_view::npos) return Error{"adresse MQTT invalide : « ] » manquant après l'adresse IPv6"};
        // For "[::1]:8884", close is 4, the host is the 3 characters "::1", and rest is ":8884".
        address.host = std::string(url.substr(1, close - 1));
        std::string_view rest = url.substr(close + 1);
        if (!rest.empty()) {
            if (!rest.starts_with(":")) return Error{"adresse MQTT invalide : texte inattendu après l'adresse IPv6"};
            portText = rest.substr(1);
            if (portText.empty()) return Error{"adresse MQTT invalide : port vide"};
        }
    } else {
        auto colon = url.rfind(':');
        if (colon != std::string_view::npos) {
            portText = url.substr(colon + 1);
            if (portText.empty()) return Error{"adresse MQTT invalide : port vide"};
            url = url.substr(0, colon);
        }
        address.host = std::string(url);
    }
    if (address.host.empty()) return Error{"adresse MQTT invalide : hôte manquant"};
    for (char c : address.host) {
        // The cast matters where char is signed: bytes above 127 would be negative there and count
        // as control characters.
        if (static_cast<unsigned char>(c) <= ' ' || c == '@' || c == '[' || c == ']') {
            return Error{"adresse MQTT invalide : caractère interdit dans le nom d'hôte"};
        }
    }
    // An empty portText means that no port was written, since "host:" has already been refused;
    // the scheme's default then stays.
    if (!portText.empty()) {
        unsigned value = 0;
        auto [end, fault] = std::from_chars(portText.data(), portText.data() + portText.size(), value);
        // Comparing end with the end of the text refuses "1883x". The range is checked before the
        // narrowing cast, which would turn 65536 into 0.
        if (fault != std::errc{} || end != portText.data() + portText.size() || value < 1 || value > 65535) {
            return Error{"adresse MQTT invalide : le port doit être un nombre de 1 à 65535"};
        }
        address.port = static_cast<std::uint16_t>(value);
    }
    return address;
}

}  // namespace ambla::mqtt
