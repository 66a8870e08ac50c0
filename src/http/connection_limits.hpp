// How many connections the bridge holds at once, in all and per peer address, so that one
// machine cannot take every descriptor. Owned by the server; asked for each accepted socket.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace ambla::http {

class ConnectionLimits : public std::enable_shared_from_this<ConnectionLimits> {
public:
    ConnectionLimits(std::size_t total, std::size_t perPeer) : total(total), perPeer(perPeer) {}

    // A place for one connection from `peer`, given back when the last copy of the returned
    // handle goes; nothing when a limit is reached.
    std::shared_ptr<void> admit(const std::string& peer);

    std::size_t open();

private:
    void release(const std::string& peer);

    const std::size_t total;
    const std::size_t perPeer;
    std::mutex mu;
    std::size_t count = 0;
    std::map<std::string, std::size_t> byPeer;  // only peers with a connection open
};

}  // namespace ambla::http
