// The recorder against the page's rules, as one table of walks told frame by frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "walks/recorder.hpp"

namespace ambla::walks {
namespace {

using pad::BeltState;

// One event sent to the recorder. Only Frame uses all the fields; Lost, Expire and End look at atS
// alone. The helpers below fill the fields by position, so their order must not change without
// changing the helpers. Those leave source out, which keeps "AA:01" as the treadmill.
struct Step {
    enum Kind { Frame, Lost, Expire, End } kind = Frame;
    std::int64_t atS = 0;  // seconds since the test's origin
    BeltState belt = BeltState::Running;
    double kmh = 3;
    double durationS = 0;  // the treadmill's counters
    std::uint32_t distanceM = 0;
    std::uint32_t steps = 0;
    std::string source = "AA:01";
};

Step run(std::int64_t at, double duration, std::uint32_t distance, std::uint32_t steps = 0, double kmh = 3) {
    return {Step::Frame, at, BeltState::Running, kmh, duration, distance, steps};
}
// A frame in any belt state, always at speed 0; run() above is the one for a moving belt.
Step frame(BeltState belt, std::int64_t at, double duration, std::uint32_t distance, std::uint32_t steps = 0) {
    return {Step::Frame, at, belt, 0, duration, distance, steps};
}
Step lost(std::int64_t at) { return {Step::Lost, at}; }
Step expire(std::int64_t at) { return {Step::Expire, at}; }
// Gives a step another treadmill as its source, for example from("BB:02", run(120, 10, 8)).
Step from(std::string source, Step step) {
    step.source = std::move(source);
    return step;
}

// The recorder works in milliseconds, the tables in seconds from this origin: ms(61) is
// 1'700'000'061'000. play() converts back before comparing.
constexpr std::int64_t kOrigin = 1'700'000'000'000;
std::int64_t ms(std::int64_t seconds) { return kOrigin + seconds * 1000; }

// The part of an ended walk that the table compares, with its times back in seconds since the
// origin.
struct Ended {
    bool kept;
    std::int64_t startS, endS;
    double durationS, distanceM, steps;
};

// liveAfter tells whether a walk must still be in progress once the last step has been played.
struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Ended> ended;
    bool liveAfter = false;
};

// Sends the steps in order and collects the walks they end. A frame, an expiry or an explicit end
// can each finish a walk; nothing is collected from a lost link, which only starts the wait. The
// recorder belongs to the caller and keeps its state, so a test can play a few steps, look at it,
// and play more.
std::vector<Ended> play(Recorder& recorder, const std::vector<Step>& steps) {
    std::vector<Ended> out;
    for (const auto& s : steps) {
        std::optional<EndedWalk> ended;
        switch (s.kind) {
            case Step::Frame: {
                pad::Status status;
                status.belt = s.belt;
                status.speedKmh = s.kmh;
                status.durationS = s.durationS;
                status.distanceM = s.distanceM;
                status.steps = s.steps;
                status.checksumOk = true;
                ended = recorder.onStatus(status, ms(s.atS), s.source);
                break;
            }
            case Step::Lost: recorder.onLinkLost(ms(s.atS)); break;
            case Step::Expire: ended = recorder.expire(ms(s.atS)); break;
            case Step::End: ended = recorder.end(ms(s.atS)); break;
        }
        if (ended) {
            const auto& r = ended->record;
            out.push_back({ended->kept, (r.start - kOrigin) / 1000, (r.end - kOrigin) / 1000, r.durationS, r.distanceM,
                           r.steps});
        }
    }
    return out;
}

TEST(Recorder, WalksFollowThePageRules) {
    // Totals are built from differences between counters. Starting at 300 s and ending at 330 s
    // gives 30 s. Counters that restart during a loss are added to what came before: 60 s then 61
    // s make 121 s, and 50 m then 51 m make 101 m. Counters that went on are not added twice: 60 s
    // before and 100 s after stay 100 s. A stop frame with zeroed counters ends the walk without
    // erasing its figures. A walk too short to keep is still reported, with kept false.
    const Case cases[] = {
        {"a pause stays inside the walk",
         {run(0, 0, 0), run(60, 60, 50, 80), frame(BeltState::Paused, 61, 60, 50, 80),
          frame(BeltState::Paused, 90, 60, 50, 80), frame(BeltState::Starting, 93, 60, 50, 80), run(96, 61, 51, 81),
          run(155, 120, 100, 160), frame(BeltState::Stopped, 156, 0, 0, 0)},
         {{true, 0, 156, 120, 100, 160}}},
        {"frames before the belt runs open nothing",
         {frame(BeltState::Stopped, 0, 0, 0), frame(BeltState::Starting, 1, 0, 0), frame(BeltState::Paused, 2, 0, 0)},
         {}},
        {"a walk under 20 s and 20 m is not kept",
         {run(0, 0, 0), run(15, 15, 12, 20), frame(BeltState::Stopped, 16, 15, 12)},
         {{false, 0, 16, 15, 12, 20}}},
        {"20 s alone is enough to keep it",
         {run(0, 0, 0), run(20, 20, 5), frame(BeltState::Stopped, 21, 20, 5)},
         {{true, 0, 21, 20, 5, 0}}},
        {"a link lost less than 10 minutes continues the walk, counted once",
         {run(0, 0, 0), run(60, 60, 50), lost(61), run(300, 70, 58), run(330, 100, 83),
          frame(BeltState::Stopped, 331, 100, 83)},
         {{true, 0, 331, 100, 83, 0}}},
        {"a treadmill that stopped during the loss does not end the walk",
         {run(0, 0, 0), run(60, 60, 50), lost(61), frame(BeltState::Stopped, 100, 0, 0), run(120, 5, 4),
          run(150, 35, 29), frame(BeltState::Stopped, 151, 35, 29)},
         {{true, 0, 151, 95, 79, 0}}},
        {"counters restarted from zero during a loss are added",
         {run(0, 0, 0, 0), run(60, 60, 50, 90), lost(61), run(200, 1, 1, 2), run(260, 61, 51, 92),
          frame(BeltState::Stopped, 261, 61, 51, 92)},
         {{true, 0, 261, 121, 101, 182}}},
        {"a link lost more than 10 minutes ends the walk where it was lost",
         {run(0, 0, 0), run(60, 60, 50), lost(61), run(61 + 601, 0, 0), run(700, 38, 30)},
         {{true, 0, 61, 60, 50, 0}},
         true},
        {"the wait runs out with no frame at all",
         {run(0, 0, 0), run(60, 60, 50), lost(61), expire(61 + 600), expire(61 + 601)},
         {{true, 0, 61, 60, 50, 0}}},
        {"another treadmill after the loss starts another walk",
         {run(0, 0, 0), run(60, 60, 50), lost(61), from("BB:02", run(120, 10, 8))},
         {{true, 0, 61, 60, 50, 0}},
         true},
        {"a walk that started on counters already running counts from them",
         {run(0, 300, 250, 400), run(30, 330, 275, 440), frame(BeltState::Stopped, 31, 330, 275, 440)},
         {{true, 0, 31, 30, 25, 40}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new recorder for each case, so that a walk left open by one cannot leak into the next.
        Recorder recorder;
        const auto ended = play(recorder, c.steps);
        // An ASSERT, because the loop below indexes both lists with the same i.
        ASSERT_EQ(ended.size(), c.ended.size());
        for (std::size_t i = 0; i < ended.size(); ++i) {
            EXPECT_EQ(ended[i].kept, c.ended[i].kept);
            EXPECT_EQ(ended[i].startS, c.ended[i].startS);
            EXPECT_EQ(ended[i].endS, c.ended[i].endS);
            EXPECT_EQ(ended[i].durationS, c.ended[i].durationS);
            EXPECT_EQ(ended[i].distanceM, c.ended[i].distanceM);
            EXPECT_EQ(ended[i].steps, c.ended[i].steps);
        }
        EXPECT_EQ(recorder.live().has_value(), c.liveAfter);
    }
}

TEST(Recorder, TheWalkInProgressShowsItsFiguresPauseAndLoss) {
    Recorder recorder;
    EXPECT_FALSE(recorder.live());
    play(recorder, {run(0, 0, 0, 0, 2), run(10, 10, 8, 14, 4)});
    auto live = recorder.live();
    ASSERT_TRUE(live);
    // The id is the start time in milliseconds, written as text.
    EXPECT_EQ(live->id, std::to_string(ms(0)));
    EXPECT_EQ(live->start, ms(0));
    EXPECT_EQ(live->durationS, 10);
    EXPECT_EQ(live->distanceM, 8);
    EXPECT_EQ(live->steps, 14);
    // The mean of the two frames' speeds, 2 and 4 km/h.
    EXPECT_EQ(live->avgKmh, 3);
    EXPECT_FALSE(live->paused);
    play(recorder, {frame(BeltState::Paused, 11, 10, 8, 14)});
    EXPECT_TRUE(recorder.live()->paused);
    play(recorder, {run(12, 11, 9, 15)});
    EXPECT_FALSE(recorder.live()->paused);
    play(recorder, {lost(13)});
    // A lost link shows as a pause too, although no paused frame came in.
    EXPECT_TRUE(recorder.live()->paused);
    // The checkpoint of a waiting walk ends where the link was lost.
    EXPECT_EQ(recorder.checkpoint(ms(100))->end, ms(13));
    // Ending at 100 s while the link is still lost closes the walk at 13 s, so the 87 s of waiting
    // are not part of it.
    const auto ended = recorder.end(ms(100));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->record.end, ms(13));
    EXPECT_FALSE(recorder.live());
}

TEST(Recorder, TheRecordCarriesAverageSpeedAndTheProfileInThePageForm) {
    Recorder r;
    std::optional<EndedWalk> last;
    // t serves as the clock, the treadmill's duration and its distance all at once, so the figures
    // are easy to follow. No walk can end while the belt runs, so the loop ignores what onStatus
    // returns.
    for (const auto& [t, kmh] : std::vector<std::pair<double, double>>{{0, 3}, {10, 3}, {11, 3}, {12, 4.5}, {40, 4.5}}) {
        pad::Status s;
        s.belt = BeltState::Running;
        s.speedKmh = kmh;
        s.durationS = t;
        s.distanceM = static_cast<std::uint32_t>(t);
        r.onStatus(s, ms(static_cast<std::int64_t>(t)), "A");
    }
    // A default Status is enough to end the walk. Its counters are zero, yet the profile below
    // still runs to 40 s: the last running frame decides where it stops.
    pad::Status stop;
    last = r.onStatus(stop, ms(41), "A");
    ASSERT_TRUE(last);
    // Average of the running frames' speeds, to a tenth.
    EXPECT_DOUBLE_EQ(last->record.avgKmh, 3.6);
    // As the page's speed-profile.js gives for the same frames: 0 s at 3.0, the steady sample at 11 s pinned before the change at 12 s, 4.5 until 40 s.
    EXPECT_EQ(last->record.profile, (std::vector<std::int64_t>{0, 30, 11, 30, 1, 45, 28, 45}));
}

TEST(SpeedProfile, LongWalksAreThinnedAndKeepTheirEnds) {
    SpeedProfile profile;
    // A speed change every second for an hour: far more than the samples kept.
    for (int t = 0; t <= 3600; ++t) profile.record(t, t % 2 ? 3.0 : 4.0);
    const auto stored = profile.finish(3600);
    // What the page's speed-profile.js stores for the same frames.
    ASSERT_EQ(stored.size(), 202u);
    // 202 numbers are 101 pairs. The samples that remain are not evenly spaced: the second comes
    // 2928 s after the first, while the last ones are 2 s apart.
    EXPECT_EQ(std::vector<std::int64_t>(stored.begin(), stored.begin() + 6), (std::vector<std::int64_t>{0, 40, 2928, 40, 100, 40}));
    EXPECT_EQ(std::vector<std::int64_t>(stored.end() - 4, stored.end()), (std::vector<std::int64_t>{2, 40, 2, 40}));
    // Every other number is a gap. When a sample is dropped its gap must go to the next one kept,
    // or the walk would come out shorter than its 3600 s.
    std::int64_t total = 0;
    for (std::size_t i = 0; i < stored.size(); i += 2) total += stored[i];
    EXPECT_EQ(total, 3600);
}

}  // namespace
}  // namespace ambla::walks
