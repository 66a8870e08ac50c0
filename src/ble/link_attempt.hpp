// The records of one connection attempt and of one platform scan, shared by the link
// manager's units (core, search, connection). Private to the link manager.
#pragma once

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <mutex>
#include <optional>
#include <stop_token>

#include "ble/link_manager.hpp"
#include "ble/transports.hpp"

namespace ambla::ble {

// One platform scan. The handler writes the candidate on the platform's threads; the rest
// belongs to the procedure thread.
struct LinkManager::Search {
    struct Candidate {
        DeviceAddress address;
        std::string name;
        std::int16_t rssi = 0;
    };

    std::stop_source stop;
    std::mutex lock;  // the candidate and heard
    std::optional<Candidate> best;
    bool heard = false;

    std::optional<Status> ended;  // the scan's result, once it has ended
};

// One attempt, from connect until it fails, is ended by disconnect or loses its link. Its one
// timer measures whatever the phase waits for; cancelling it ends every wait of the attempt.
struct LinkManager::Attempt {
    enum class Phase {
        waitingForScan,    // an abandoned scan has not ended yet; the platform runs one at a time
        searching,         // the search window
        listening,         // a treadmill was heard: the extra listening time
        stoppingScan,      // asked the scan to stop; waiting for it to end
        waitingForWorker,  // an abandoned connection step is still on the worker
        connecting,        // our connection step is on the worker
        connected,         // the link watch
    };

    Attempt(boost::asio::io_context& io, std::int64_t generation) : generation(generation), timer(io) {}

    const std::int64_t generation;
    Phase phase = Phase::searching;
    boost::asio::steady_timer timer;
    std::shared_ptr<Search> search;
    std::optional<Found> chosen;
};

struct LinkManager::StepOutputs {
    std::optional<Error> error;
    const Transport* transport = nullptr;
    std::string service;
    std::string notify;
    std::string write;
    std::vector<std::string> seen;
    bool superseded = false;
};

template <class Handler>
void LinkManager::onProcedure(Handler handler) {
    boost::asio::post(procedure, std::move(handler));
}

}  // namespace ambla::ble
