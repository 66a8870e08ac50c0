/*
 * Converts walks to and from JSON, and profiles to and from a compact text. Output keeps whole
 * figures as integers and leaves out optional fields that are not set. Input is checked field by
 * field, and the first problem stops the reading with a message meant for the sender. A posted
 * body goes through readRecords, which hands each element to readRecord, so a single bad walk
 * refuses the whole list.
 */
#include "walks/record.hpp"

#include <boost/json.hpp>
#include <cmath>

namespace ambla::walks {

namespace json = boost::json;

namespace {

// The latest time a JavaScript Date holds, in ms.
constexpr double kLatestTime = 8.64e15;

// A whole figure goes out as an integer, as the page stores it.
json::value number(double value) {
    // 12.0 goes out as 12, while 12.5 stays a double. The bound lies just under 2^53 (about
    // 9.007e15), up to which a double holds each integer exactly, so the cast loses nothing.
    if (std::isfinite(value) && std::floor(value) == value && std::fabs(value) < 9e15) {
        return static_cast<std::int64_t>(value);
    }
    return value;
}

std::optional<double> asNumber(const json::value& value) {
    if (value.is_int64()) return static_cast<double>(value.get_int64());
    if (value.is_uint64()) return static_cast<double>(value.get_uint64());
    // The parser may give any of three number kinds, depending on how the figure was written. An
    // infinite double is refused, as it would pass the later "not negative" checks.
    if (value.is_double() && std::isfinite(value.get_double())) return value.get_double();
    return std::nullopt;
}

std::optional<std::int64_t> asWholeNumber(const json::value& value) {
    const auto n = asNumber(value);
    // 1e3 and 1000.0 count as whole, 1.5 does not. The range is checked before the cast, since
    // converting a double that does not fit in 64 bits is undefined.
    if (!n || std::floor(*n) != *n || std::fabs(*n) > kLatestTime) return std::nullopt;
    return static_cast<std::int64_t>(*n);
}

bool printable(std::string_view text) {
    // Read as unsigned so that UTF-8 bytes from 0x80 up pass; as signed chars they would be
    // negative and accented text would be refused.
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

}  // namespace

json::value toJson(const WalkRecord& record) {
    json::object o;
    o["id"] = record.id;
    o["start"] = record.start;
    o["end"] = record.end;
    o["durationS"] = number(record.durationS);
    o["distanceM"] = number(record.distanceM);
    o["steps"] = number(record.steps);
    o["kcal"] = number(record.kcal);
    o["avgKmh"] = number(record.avgKmh);
    // An unset profile is omitted, not written as null; readRecord accepts either form as absent.
    if (record.profile) {
        json::array profile;
        for (auto n : *record.profile) profile.emplace_back(n);
        o["profile"] = std::move(profile);
    }
    if (record.program) o["program"] = *record.program;
    return o;
}

json::value toJson(const LiveWalk& walk) {
    json::object o;
    o["id"] = walk.id;
    o["start"] = walk.start;
    o["durationS"] = number(walk.durationS);
    o["distanceM"] = number(walk.distanceM);
    o["steps"] = number(walk.steps);
    o["kcal"] = number(walk.kcal);
    o["avgKmh"] = number(walk.avgKmh);
    o["paused"] = walk.paused;
    if (walk.program) o["program"] = *walk.program;
    return o;
}

json::value toJson(const std::optional<LiveWalk>& walk) {
    if (!walk) return nullptr;
    return toJson(*walk);
}

Expected<WalkRecord> readRecord(const json::value& value) {
    if (!value.is_object()) return Error{"une séance doit être un objet JSON"};
    const auto& o = value.as_object();
    // Only the boolean true refuses the walk: "demo": false, or a "demo" that is a text, is let
    // through.
    if (const auto* demo = o.if_contains("demo"); demo && demo->is_bool() && demo->get_bool()) {
        return Error{"les séances de démonstration ne sont pas gardées par le pont"};
    }
    WalkRecord record;

    const auto* id = o.if_contains("id");
    if (!id) return Error{"« id » manquant"};
    if (id->is_string()) {
        record.id = std::string(id->get_string());
    } else if (auto whole = asWholeNumber(*id)) {
        // Earlier pages numbered their walks by their start time.
        record.id = std::to_string(*whole);
    } else {
        return Error{"« id » doit être un texte"};
    }
    // Checked after the conversion, so that it covers both forms. The length is in bytes: an
    // accented letter takes two in UTF-8.
    if (record.id.empty() || record.id.size() > kMaxIdLength || !printable(record.id)) {
        return Error{"« id » doit être un texte de 1 à " + std::to_string(kMaxIdLength) + " caractères visibles"};
    }

    // Each name is paired with the address of its field, so one loop applies the same rule to
    // both. An absent field fails like a malformed one.
    for (const auto& [name, field] : {std::pair{"start", &record.start}, std::pair{"end", &record.end}}) {
        const auto* v = o.if_contains(name);
        const auto whole = v ? asWholeNumber(*v) : std::nullopt;
        if (!whole || *whole < 0) {
            return Error{std::string("« ") + name + " » doit être une date en millisecondes (nombre entier positif)"};
        }
        *field = *whole;
    }
    // Equal times are accepted: a walk may last 0 ms.
    if (record.end < record.start) return Error{"« end » précède « start »"};

    const std::pair<const char*, double*> figures[] = {
        {"durationS", &record.durationS}, {"distanceM", &record.distanceM}, {"steps", &record.steps},
        {"kcal", &record.kcal},           {"avgKmh", &record.avgKmh},
    };
    for (const auto& [name, field] : figures) {
        const auto* v = o.if_contains(name);
        const auto n = v ? asNumber(*v) : std::nullopt;
        // All five figures are required. Fractions and 0 pass, -0.5 does not.
        if (!n || *n < 0) return Error{std::string("« ") + name + " » doit être un nombre positif ou nul"};
        *field = *n;
    }

    if (const auto* profile = o.if_contains("profile"); profile && !profile->is_null()) {
        const auto* list = profile->if_array();
        // The null test comes first, as if_array gives null for anything but an array. Three
        // numbers are refused and four accepted; an empty list passes and yields a profile that is
        // present but empty.
        if (!list || list->size() % 2 != 0 || list->size() > kMaxProfileNumbers) {
            return Error{"« profile » doit être une liste paire d'au plus " + std::to_string(kMaxProfileNumbers) +
                         " nombres"};
        }
        std::vector<std::int64_t> numbers;
        numbers.reserve(list->size());
        for (const auto& n : *list) {
            const auto whole = asWholeNumber(n);
            if (!whole || *whole < 0) return Error{"« profile » ne doit contenir que des nombres entiers positifs"};
            numbers.push_back(*whole);
        }
        record.profile = std::move(numbers);
    }
    if (const auto* program = o.if_contains("program"); program && !program->is_null()) {
        // The type must be tested first, because get_string does not check it. An empty text is
        // accepted.
        if (!program->is_string() || program->get_string().size() > kMaxProgramLength ||
            !printable(program->get_string())) {
            return Error{"« program » doit être un texte d'au plus " + std::to_string(kMaxProgramLength) +
                         " caractères"};
        }
        record.program = std::string(program->get_string());
    }
    return record;
}

Expected<std::vector<WalkRecord>> readRecords(std::string_view body) {
    boost::system::error_code ec;
    json::parse_options options;
    // A valid body nests three levels: the list, a walk, its profile. The limit leaves room for
    // unknown fields, yet stops deeply nested input from driving the parser further down.
    options.max_depth = 8;
    const json::value parsed = json::parse(body, ec, {}, options);
    if (ec) return Error{"corps illisible : JSON attendu"};
    const auto* list = parsed.if_array();
    if (!list) return Error{"une liste de séances est attendue"};
    // Tested before any walk is read or memory reserved for the results.
    if (list->size() > kMaxRecordsPerPost) {
        return Error{"trop de séances d'un coup (au plus " + std::to_string(kMaxRecordsPerPost) + ")"};
    }
    std::vector<WalkRecord> records;
    records.reserve(list->size());
    for (std::size_t i = 0; i < list->size(); ++i) {
        auto record = readRecord((*list)[i]);
        // Counted from 1 for the reader: a fault in the element at index 0 is reported as "séance
        // 1".
        if (!record) return Error{"séance " + std::to_string(i + 1) + " : " + record.error().message};
        records.push_back(std::move(*record));
    }
    return records;
}

// Gives compact text such as [0,35], which profileFromText reads back to the same numbers.
std::string profileText(const std::vector<std::int64_t>& profile) {
    json::array list;
    for (auto n : profile) list.emplace_back(n);
    return json::serialize(list);
}

std::optional<std::vector<std::int64_t>> profileFromText(std::string_view text) {
    boost::system::error_code ec;
    const json::value parsed = json::parse(text, ec);
    if (ec || !parsed.is_array()) return std::nullopt;
    std::vector<std::int64_t> out;
    for (const auto& n : parsed.as_array()) {
        // One element of another kind, even 1.0, voids the whole profile instead of being skipped,
        // which would shift the numbers after it.
        if (!n.is_int64()) return std::nullopt;
        out.push_back(n.get_int64());
    }
    return out;
}

}  // namespace ambla::walks
