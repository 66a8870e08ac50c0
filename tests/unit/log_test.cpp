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
#include "common/refusal_tally.hpp"
#include "common/text.hpp"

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

// Browsers knocking many times a second use up their own budget, never the treadmill's or
// pairing's: the link's story still reaches the journal in full.
TEST(Log, AFloodFromBrowsersLeavesTheTreadmillsLinesThrough) {
    testing::internal::CaptureStderr();
    for (int i = 0; i < 300; ++i) logLine("websocket : origine refusée : http://evil.example");
    logLine("tapis : recherche d'un tapis Bluetooth…", LogSource::link);
    logLine("tapis : connecté à PitPat-T01 (AA:BB:CC:DD:EE:FF)", LogSource::link);
    logLine("websocket : code d'appairage erroné depuis 192.168.1.9", LogSource::pairing);
    std::string captured = testing::internal::GetCapturedStderr();
    EXPECT_NE(captured.find("tapis : recherche d'un tapis Bluetooth…\n"), std::string::npos) << captured;
    EXPECT_NE(captured.find("tapis : connecté à PitPat-T01"), std::string::npos);
    EXPECT_NE(captured.find("code d'appairage erroné depuis 192.168.1.9"), std::string::npos);
}

TEST(Log, EscapesWhatIsNotUtf8AndControlCharacters) {
    struct Case {
        std::string_view given;
        std::string_view shown;
    };
    const Case cases[] = {
        {"origine refusée : http://été.example", "origine refusée : http://été.example"},
        {"emoji 🚶 and € kept", "emoji 🚶 and € kept"},
        {"latin-1 \xE9t\xE9", "latin-1 \\xE9t\\xE9"},
        {"cut short \xE2\x82", "cut short \\xE2\\x82"},
        {"overlong \xC0\xAF slash", "overlong \\xC0\\xAF slash"},
        {"surrogate \xED\xA0\x80", "surrogate \\xED\\xA0\\x80"},
        {"above U+10FFFF \xF4\x90\x80\x80", "above U+10FFFF \\xF4\\x90\\x80\\x80"},
        {"forged\n12:00:00 tapis : connecté", "forged\\x0A12:00:00 tapis : connecté"},
        {"bell \x07 escape \x1B[31m del \x7F", "bell \\x07 escape \\x1B[31m del \\x7F"},
        {std::string_view("nul \0 byte", 10), "nul \\x00 byte"},
    };
    for (const auto& c : cases) EXPECT_EQ(escapeForLog(c.given), c.shown) << c.shown;

    testing::internal::CaptureStderr();
    logLine("origine refusée : http://\xFF\xFE.example\r\nX", LogSource::pairing);
    std::string captured = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(captured.ends_with(" origine refusée : http://\\xFF\\xFE.example\\x0D\\x0AX\n")) << captured;
}

TEST(RefusalTally, OneLinePerAddressAndPeriodWithTheCountOfTheRest) {
    using namespace std::chrono_literals;
    RefusalTally tally;
    const auto t0 = RefusalTally::Clock::time_point{} + 1h;
    EXPECT_EQ(tally.note("192.168.1.9", "websocket : origine refusée : x", t0),
              std::optional<std::string>("websocket : origine refusée : x (depuis 192.168.1.9)"));
    // Nineteen a second for the rest of the period: counted only; another address is told.
    int told = 0;
    for (int i = 1; i < 190; ++i) told += tally.note("192.168.1.9", "r", t0 + i * 50ms) ? 1 : 0;
    EXPECT_EQ(told, 0);
    EXPECT_TRUE(tally.note("192.168.1.7", "websocket : origine refusée : y", t0 + 1s));
    EXPECT_EQ(tally.note("192.168.1.9", "websocket : origine refusée : x", t0 + 10s),
              std::optional<std::string>("websocket : origine refusée : x (depuis 192.168.1.9) ; "
                                         "189 autres refus de cette adresse en 10 s"));
    // A new period with nothing counted tells the line alone.
    EXPECT_EQ(tally.note("192.168.1.9", "r", t0 + 30s), std::optional<std::string>("r (depuis 192.168.1.9)"));
}

TEST(RefusalTally, AFullTableForgetsTheAddressSeenLeastRecently) {
    using namespace std::chrono_literals;
    RefusalTally tally;
    const auto t0 = RefusalTally::Clock::time_point{} + 1h;
    tally.note("10.0.0.1", "r", t0);
    for (std::size_t i = 0; i < RefusalTally::kMaxPeers; ++i) {
        tally.note("10.1.0." + std::to_string(i), "r", t0 + 1ms);
        EXPECT_FALSE(tally.note("10.0.0.2", "r", t0 + 1ms + i * 1us) && i > 0) << "seen again and again: kept";
    }
    // The first address went to make room: it is told again at once, as a newcomer.
    EXPECT_TRUE(tally.note("10.0.0.1", "r", t0 + 2ms));
}

}  // namespace
}  // namespace ambla
