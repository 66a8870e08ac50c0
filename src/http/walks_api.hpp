// /api/walks: the walks this bridge keeps, for every page (GET, newest first, ?since=MS), the walks
// a page recorded on its own (POST, idempotent by id) and their deletion (DELETE /api/walks/ID).
// Behind the Host allow-list like everything, and the pairing code for a page off this computer.
#pragma once

#include <string>

#include "channel/pairing.hpp"
#include "http/message.hpp"
#include "walks/keeper.hpp"

namespace ambla::http {

struct ApiCaller {
    std::string address;  // the peer's address, for the pairing gate
    bool onThisComputer = false;
};

bool isWalksPath(std::string_view path);
Response serveWalks(walks::WalkKeeper* keeper, PairingGate& pairing, const Request& request, const ApiCaller& caller,
                    std::string_view body);

// {"error":"..."} with the status.
Response jsonError(int status, std::string_view reason);

}  // namespace ambla::http
