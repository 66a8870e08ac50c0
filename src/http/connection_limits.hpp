// How many connections the bridge holds at once, in all and per peer address, so that one
// machine cannot take every descriptor; and when the last of many has gone, says so, for the
// memory they used to go back to the system. Owned by the server; asked for each accepted socket.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace ambla::http {

class ConnectionLimits : public std::enable_shared_from_this<ConnectionLimits> {
public:
    // `burstOver` runs on the thread that let the last of a burst go, no lock held (the
    // server's: renew its threads, then give memory back); none: memory is given back there.
    ConnectionLimits(std::size_t total, std::size_t perPeer, std::function<void()> burstOver = {})
        : total(total), perPeer(perPeer), burstOver(std::move(burstOver)) {}

    // A place for one connection from `peer`, given back when the last copy of the returned
    // handle goes; nothing when a limit is reached.
    std::shared_ptr<void> admit(const std::string& peer);

    std::size_t open();

    // At least this many at once make a burst, after which memory is given back.
    static constexpr std::size_t kBurst = 32;
    static constexpr std::size_t kQuiet = 4;  // ...once no more than this many are left

private:
    void release(const std::string& peer);

    const std::size_t total;
    const std::size_t perPeer;
    const std::function<void()> burstOver;
    std::mutex mu;
    std::size_t count = 0;
    std::size_t peak = 0;  // the most open at once since memory was last given back
    std::map<std::string, std::size_t> byPeer;  // only peers with a connection open
};

}  // namespace ambla::http
