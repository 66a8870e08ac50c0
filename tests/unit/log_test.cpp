// The log's bound: a burst passes, a flood is cut to the refill rate, and what was left out is
// counted and told once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "common/line_budget.hpp"
#include "common/log.hpp"

namespace ambla {
namespace {

using namespace std::chrono_literals;

TEST(LineBudget, LetsABurstThroughThenTheRefillRate) {
    struct Case {
        const char* what;
        std::chrono::milliseconds spacing;  // between two lines
        int lines;
        int expectedThrough;
    };
    const Case cases[] = {
        {"a burst within the bucket", 0ms, 40, 40},
        {"a flood at once", 0ms, 1000, 40},
        {"one line every 250 ms never runs dry", 250ms, 500, 500},
        // 8 lines a second: 40 from the bucket, then the refill of 4 a second over 124.9 s.
        {"a sustained 8 lines a second", 125ms, 1000, 40 + 499},
    };
    for (const auto& c : cases) {
        LineBudget budget(40, 4);
        auto now = LineBudget::Clock::time_point{} + 1h;
        int through = 0;
        for (int i = 0; i < c.lines; ++i, now += c.spacing) through += budget.take(now) ? 1 : 0;
        EXPECT_EQ(through, c.expectedThrough) << c.what;
        EXPECT_EQ(budget.takeOmitted(), std::size_t(c.lines - through)) << c.what;
        EXPECT_EQ(budget.takeOmitted(), 0u) << c.what << ": told once";
    }
}

TEST(LineBudget, ATimeGoingBackwardsGivesNothingBack) {
    LineBudget budget(2, 4);
    auto now = LineBudget::Clock::time_point{} + 1h;
    EXPECT_TRUE(budget.take(now));
    EXPECT_TRUE(budget.take(now));
    EXPECT_FALSE(budget.take(now - 10s));
}

TEST(Log, AFloodIsCutAndTheOmittedLinesAreCounted) {
    testing::internal::CaptureStderr();
    for (int i = 0; i < 200; ++i) logLine("navigateur : arrivée de 192.168.1.20 (1 navigateur connecté)");
    std::this_thread::sleep_for(300ms);  // at 4 lines a second, at least one more may go
    logLine("dernière ligne");
    std::string captured = testing::internal::GetCapturedStderr();

    std::size_t lines = std::count(captured.begin(), captured.end(), '\n');
    EXPECT_GE(lines, 42u);   // the burst, the notice and the last line
    EXPECT_LT(lines, 100u);  // most of the flood left out
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(captured, m,
                          std::regex(R"(\d\d:\d\d:\d\d journal : (\d+) lignes omises \(trop de lignes à la fois\)\n)"
                                     R"(\d\d:\d\d:\d\d dernière ligne\n$)")))
        << captured;
    EXPECT_EQ(std::stoul(m[1].str()) + lines - 2, 200u) << "every line written or counted";
}

}  // namespace
}  // namespace ambla
