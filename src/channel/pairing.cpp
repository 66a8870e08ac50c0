#include "channel/pairing.hpp"

#include "common/text.hpp"

namespace ambla {
namespace {

// Equal without an early exit, so that the time taken says nothing about the code.
bool sameCode(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

}  // namespace

std::string pairingCodeFromRandom(std::span<const std::uint8_t, 5> random) {
    std::uint64_t bits = 0;
    for (std::uint8_t byte : random) bits = bits << 8 | byte;
    std::string out;
    for (std::size_t i = 0; i < kPairingLength; ++i) {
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
        if (out.size() > kPairingLength) return std::nullopt;
    }
    if (out.size() != kPairingLength) return std::nullopt;
    return out;
}

void PairingGate::forgetOld(Clock::time_point now) {
    std::erase_if(records, [&](const auto& entry) {
        const Record& r = entry.second;
        return r.waitUntil <= now && now - r.windowStart >= kWindow;
    });
}

PairingVerdict PairingGate::check(const std::string& peer, std::optional<std::string_view> offered,
                                  Clock::time_point now) {
    if (!code) return PairingVerdict::allowed;
    std::lock_guard lock(mu);
    forgetOld(now);
    auto known = records.find(peer);
    if (known != records.end() && known->second.waitUntil > now) return PairingVerdict::waiting;
    if (!offered) return PairingVerdict::missing;
    auto normal = normalizePairingCode(*offered);
    if (normal && sameCode(*normal, *code)) return PairingVerdict::allowed;

    // Too many addresses failing at once: the oldest records make room (never an unbounded map).
    if (known == records.end() && records.size() >= kMaxRecords) records.erase(records.begin());
    Record& record = records[peer];
    if (now - record.windowStart >= kWindow) record = Record{0, now, {}};
    if (++record.wrong >= kWrongCodesAllowed) {
        record.waitUntil = now + kWait;
        record.wrong = 0;
        record.windowStart = now + kWait;
    }
    return PairingVerdict::wrong;
}

}  // namespace ambla
