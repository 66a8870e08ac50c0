// The addresses under which a phone on the same network reaches the page.
// Used by the banner.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform.hpp"

namespace ambla::app {

using IPv4 = std::array<std::uint8_t, 4>;

// The IPv4 address the system would leave the computer from, or nothing.
std::optional<IPv4> primaryIPv4();

// The IPv4 form of a 4-byte address or of an IPv4-mapped 16-byte one.
std::optional<IPv4> ipv4Form(const std::vector<std::uint8_t>& ip);
bool isPrivate(const IPv4& ip);
std::string dottedText(const IPv4& ip);

// The primary address first (whatever its range), then the private addresses of the up,
// non-loopback interfaces, each once.
std::vector<std::string> buildLocalURLs(unsigned port, const std::optional<IPv4>& primary,
                                        const std::optional<std::vector<NetworkInterface>>& interfaces);
std::vector<std::string> localURLs(unsigned port);

// True when the listen address ("host:port", as given to -addr) takes this computer's
// connections only: "localhost", 127.0.0.0/8, ::1, or a name that resolves to one of them.
bool isLoopbackListen(std::string_view address);

}  // namespace ambla::app
