// The walk as the pages hear it over /ws: {"type":"walk"} on every change (and to each session
// that joins), {"type":"walkEnded"} when one ends, a "!" log line when the store fails.
// Follows the walk keeper; publishes through the hub.
#pragma once

#include "channel/hub.hpp"
#include "walks/observer.hpp"

namespace ambla {

class WalkMessages final : public walks::WalkObserver {
public:
    explicit WalkMessages(Hub& hub);
    void walkChanged(const std::optional<walks::LiveWalk>& walk) override;
    void walkEnded(const walks::WalkRecord& record, bool kept) override;
    void storeProblem(std::string_view problem) override;

private:
    Hub& hub_;
};

std::string encodeWalkMessage(const std::optional<walks::LiveWalk>& walk);
std::string encodeWalkEndedMessage(const walks::WalkRecord& record, bool kept);

}  // namespace ambla
