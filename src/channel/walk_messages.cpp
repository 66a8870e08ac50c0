/*
 * Turns walk events into JSON messages and hands them to the hub, which keeps only the latest walk
 * state for sessions that join later.
 */
#include "channel/walk_messages.hpp"

#include <boost/json.hpp>
#include <memory>

namespace ambla {

std::string encodeWalkMessage(const std::optional<walks::LiveWalk>& walk) {
    boost::json::object message;
    message["type"] = "walk";
    message["walk"] = walks::toJson(walk);
    return boost::json::serialize(message);
}

std::string encodeWalkEndedMessage(const walks::WalkRecord& record, bool kept) {
    boost::json::object message;
    message["type"] = "walkEnded";
    message["walk"] = walks::toJson(record);
    message["kept"] = kept;
    return boost::json::serialize(message);
}

WalkMessages::WalkMessages(Hub& hub) : hub_(hub) {
    // Sessions that join before any walk hear that there is none.
    hub_.publishWalk(makeMessage(encodeWalkMessage(std::nullopt)));
}

void WalkMessages::walkChanged(const std::optional<walks::LiveWalk>& walk) {
    // Replaces the message the hub keeps, the constructor's included, before the fan-out begins.
    hub_.publishWalk(makeMessage(encodeWalkMessage(walk)));
}

void WalkMessages::walkEnded(const walks::WalkRecord& record, bool kept) {
    // Not publishWalk: that would overwrite the kept walk state, and later sessions would be given
    // this ending in its place.
    hub_.publishMessage(makeMessage(encodeWalkEndedMessage(record, kept)));
}

void WalkMessages::storeProblem(std::string_view problem) {
    hub_.publishLog("!", problem);
}

}  // namespace ambla
