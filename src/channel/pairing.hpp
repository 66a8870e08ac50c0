// The pairing code that a browser off this computer must show to open /ws, and the gate that
// checks it with a wait after repeated wrong codes. The gate is built by the entry and asked
// by the WebSocket upgrade; the code's text form is shared with the store and the banner.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace ambla {

// 32 symbols without 0/O and 1/I: a code read off a screen is typed right the first time.
inline constexpr std::string_view kPairingAlphabet = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";
inline constexpr std::size_t kPairingLength = 8;

// Eight symbols of five bits each from five random bytes (40 bits).
std::string pairingCodeFromRandom(std::span<const std::uint8_t, 5> random);
// "K7F29QXD" -> "K7F2-9QXD", as shown to people.
std::string displayPairingCode(std::string_view code);
// What a person typed or a link carried ("k7f2-9qxd", "K7F2 9QXD") as the bare code, or
// nothing when it cannot be one.
std::optional<std::string> normalizePairingCode(std::string_view typed);

enum class PairingVerdict {
    allowed,
    missing,  // no code offered
    wrong,    // counted towards the wait
    waiting,  // too many wrong codes from this address lately
};

class PairingGate {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kWrongCodesAllowed = 5;
    static constexpr std::chrono::seconds kWindow{60};
    static constexpr std::chrono::seconds kWait{60};

    // No code: pairing is off and every browser is allowed.
    explicit PairingGate(std::optional<std::string> code) : code(std::move(code)) {}

    bool enabled() const { return code.has_value(); }
    // `peer` is the browser's address; `offered` the code it sent, if any.
    PairingVerdict check(const std::string& peer, std::optional<std::string_view> offered,
                         Clock::time_point now = Clock::now());

private:
    struct Record {
        int wrong = 0;
        Clock::time_point windowStart{};
        Clock::time_point waitUntil{};
        std::list<std::string>::iterator seen;  // its place in `bySeen`
    };
    void forgetOld(Clock::time_point now);
    void markSeen(Record& record);
    Record& recordFor(const std::string& peer);

    const std::optional<std::string> code;
    std::mutex mu;
    // Bounded: old records go, and at most kMaxRecords. When full, the address seen least
    // recently makes room: an address that keeps guessing stays known, however many others
    // guess at the same time.
    std::unordered_map<std::string, Record> records;
    std::list<std::string> bySeen;  // addresses, the most recently seen first
    static constexpr std::size_t kMaxRecords = 4096;
};

}  // namespace ambla
