// Where the MQTT broker is and how to log in, read from `-mqtt mqtt[s]://[user[:password]@]host[:port]`.
// Parsed once by the entry; the password is kept out of every text this unit produces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/expected.hpp"

namespace ambla::mqtt {

struct BrokerAddress {
    bool tls = false;  // mqtts://
    std::string host;
    std::uint16_t port = 1883;
    std::string user;
    std::string password;

    // "mqtt://user@host:port": what the banner and the log may show (never the password).
    std::string display() const;
};

// Reads the URL form. User and password may be percent-encoded (an '@' or ':' in a password).
Expected<BrokerAddress> parseBrokerAddress(std::string_view url);

}  // namespace ambla::mqtt
