/*
 * Makes pairing codes, brings typed ones to the same form and limits wrong guesses per address.
 * PairingGate::check drops old records, answers a running wait, then compares, and just a wrong
 * code is counted. `records` and `bySeen` hold the same addresses and must change together under
 * the mutex.
 */
#include "channel/pairing.hpp"

#include "common/text.hpp"

namespace ambla {
namespace {

// Equal without an early exit, so that the time taken says nothing about the code.
bool sameCode(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    // Differing bits pile up, so a mismatch at any position leaves a non-zero result.
    for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

}  // namespace

std::string pairingCodeFromRandom(std::span<const std::uint8_t, 5> random) {
    std::uint64_t bits = 0;
    for (std::uint8_t byte : random) bits = bits << 8 | byte;
    std::string out;
    for (std::size_t i = 0; i < kPairingLength; ++i) {
        // Takes the highest five bits first, with shifts from 35 down to 0. Bytes 00 00 00 00 21
        // give "22222233".
        out += kPairingAlphabet[(bits >> (5 * (kPairingLength - 1 - i))) & 0x1F];
    }
    return out;
}

std::string displayPairingCode(std::string_view code) {
    if (code.size() != kPairingLength) return std::string(code);
    return std::string(code.substr(0, 4)) + "-" + std::string(code.substr(4));
}

std::optional<std::string> normalizePairingCode(std::string_view typed) {
    std::string out;
    for (char c : typed) {
        if (c == '-' || c == ' ' || c == '.') continue;
        c = upperAscii(c);
        if (kPairingAlphabet.find(c) == std::string_view::npos) return std::nullopt;
        out += c;
        // Stops at the ninth symbol, so a long input cannot grow the result.
        if (out.size() > kPairingLength) return std::nullopt;
    }
    if (out.size() != kPairingLength) return std::nullopt;
    return out;
}

void PairingGate::forgetOld(Clock::time_point now) {
    for (auto entry = records.begin(); entry != records.end();) {
        const Record& r = entry->second;
        // During a wait windowStart lies in the future, so a record outlives its wait by one
        // window.
        if (r.waitUntil <= now && now - r.windowStart >= kWindow) {
            // The list node goes first, since `r` dies with the map entry.
            bySeen.erase(r.seen);
            entry = records.erase(entry);
        } else {
            ++entry;
        }
    }
}

void PairingGate::markSeen(Record& record) {
    // Splicing relinks the node, so the iterator in the record stays valid.
    bySeen.splice(bySeen.begin(), bySeen, record.seen);
}

PairingGate::Record& PairingGate::recordFor(const std::string& peer) {
    if (auto known = records.find(peer); known != records.end()) return known->second;
    // Too many addresses failing at once: the one seen least recently makes room (never an
    // unbounded table, and never the one that keeps knocking).
    if (records.size() >= kMaxRecords) {
        // The map entry goes first because its key is read from the list node.
        records.erase(bySeen.back());
        bySeen.pop_back();
    }
    bySeen.push_front(peer);
    Record& record = records[peer];
    record.seen = bySeen.begin();
    return record;
}

PairingVerdict PairingGate::check(const std::string& peer, std::optional<std::string_view> offered,
                                  Clock::time_point now) {
    if (!code) return PairingVerdict::allowed;
    std::lock_guard lock(mu);
    forgetOld(now);
    auto known = records.find(peer);
    if (known != records.end()) {
        markSeen(known->second);
        // Comes before the comparison, so even the right code is refused during a wait.
        if (known->second.waitUntil > now) return PairingVerdict::waiting;
    }
    if (!offered) return PairingVerdict::missing;
    auto normal = normalizePairingCode(*offered);
    if (normal && sameCode(*normal, *code)) return PairingVerdict::allowed;

    Record& record = recordFor(peer);
    // A new record's windowStart is the clock's epoch, so it normally starts its window here.
    if (now - record.windowStart >= kWindow) {
        record.wrong = 0;
        record.windowStart = now;
        record.waitUntil = {};
    }
    // The fifth wrong code starts the wait but is itself still answered `wrong`. At 10 s it blocks
    // until 70 s, and the next window counts from there.
    if (++record.wrong >= kWrongCodesAllowed) {
        record.waitUntil = now + kWait;
        record.wrong = 0;
        record.windowStart = now + kWait;
    }
    return PairingVerdict::wrong;
}

}  // namespace ambla
