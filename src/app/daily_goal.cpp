/*
 * Reads a goal's text into a kind and a target above 0, the condition percentOf relies on when it
 * divides a day's total by that target.
 */
#include "app/daily_goal.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include "common/text.hpp"

namespace ambla::app {

double DailyGoal::percentOf(long steps, double kilometres, double minutes) const {
    double reached = kind == Kind::Steps ? static_cast<double>(steps) : kind == Kind::Kilometres ? kilometres : minutes;
    // 4500 steps of 6000 give 75; 7000 would give 116.7 and is held at 100.
    return std::clamp(reached / target * 100.0, 0.0, 100.0);
}

Expected<DailyGoal> parseDailyGoal(std::string_view text) {
    std::string value(trimSpace(text));
    DailyGoal goal;
    auto endsWith = [&](std::string_view unit) {
        if (value.size() < unit.size() || lowerCaseAscii(value.substr(value.size() - unit.size())) != unit) return false;
        value = std::string(trimSpace(std::string_view(value).substr(0, value.size() - unit.size())));
        return true;
    };
    if (endsWith("km")) {
        goal.kind = DailyGoal::Kind::Kilometres;
    } else if (endsWith("min")) {
        goal.kind = DailyGoal::Kind::Minutes;
    } else {
        // "pas" is optional: the call is made only to strip it, and the kind stays Steps.
        endsWith("pas");
    }
    std::replace(value.begin(), value.end(), ',', '.');  // "4,5km" as French writes it
    double target = 0;
    auto [end, fault] = std::from_chars(value.data(), value.data() + value.size(), target);
    // The whole text must be the number, so "45minx" fails; !(target > 0) also refuses NaN, which
    // from_chars can read.
    if (value.empty() || fault != std::errc{} || end != value.data() + value.size() || !(target > 0) ||
        target > 1e6) {
        return Error{"objectif du jour illisible : « " + std::string(text) +
                     " » (par exemple 6000, 4km ou 45min)"};
    }
    goal.target = target;
    return goal;
}

}  // namespace ambla::app
