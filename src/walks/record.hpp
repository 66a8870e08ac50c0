// The walk record, one shape everywhere (SQLite rows, /api/walks, WebSocket messages): the page's
// stored session with its fields and units. Also the walk in progress as the pages see it.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace ambla::walks {

struct WalkRecord {
    std::string id;
    std::int64_t start = 0;  // ms since the epoch
    std::int64_t end = 0;
    double durationS = 0;
    double distanceM = 0;
    double steps = 0;
    double kcal = 0;
    double avgKmh = 0;
    std::optional<std::vector<std::int64_t>> profile;  // the page's speed-profile form
    std::optional<std::string> program;

    bool operator==(const WalkRecord&) const = default;
};

// The walk in progress: figures so far, and whether the belt is paused or the link lost.
struct LiveWalk {
    std::string id;
    std::int64_t start = 0;
    double durationS = 0;
    double distanceM = 0;
    double steps = 0;
    double kcal = 0;
    double avgKmh = 0;
    bool paused = false;
    std::optional<std::string> program;

    bool operator==(const LiveWalk&) const = default;
};

boost::json::value toJson(const WalkRecord& record);
boost::json::value toJson(const LiveWalk& walk);
// null, or the walk.
boost::json::value toJson(const std::optional<LiveWalk>& walk);

// Bounds of what a page may send in one POST.
inline constexpr std::size_t kMaxRecordsPerPost = 1000;
inline constexpr std::size_t kMaxIdLength = 64;
inline constexpr std::size_t kMaxProgramLength = 120;
inline constexpr std::size_t kMaxProfileNumbers = 2000;

// One record as a page sent it; the error names the field and why, in French.
Expected<WalkRecord> readRecord(const boost::json::value& value);
// A JSON array of records, all readable, or the first reason one is not ("séance 3 : ...").
Expected<std::vector<WalkRecord>> readRecords(std::string_view body);

// The profile in its stored text form ("[12,35,30,40]") and back; unreadable text gives none.
std::string profileText(const std::vector<std::int64_t>& profile);
std::optional<std::vector<std::int64_t>> profileFromText(std::string_view text);

}  // namespace ambla::walks
