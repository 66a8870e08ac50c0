// The daily goal the bridge measures a day against (for Home Assistant's share of the goal):
// the page's three kinds, steps, kilometres or minutes. Read from -goal by the options.
#pragma once

#include <string_view>

#include "common/expected.hpp"

namespace ambla::app {

struct DailyGoal {
    enum class Kind { Steps, Kilometres, Minutes } kind = Kind::Steps;
    double target = 6000;

    // Share reached, 0 to 100, from a day's totals.
    double percentOf(long steps, double kilometres, double minutes) const;
};

// "6000", "4km", "4,5 km", "45min".
Expected<DailyGoal> parseDailyGoal(std::string_view text);

}  // namespace ambla::app
