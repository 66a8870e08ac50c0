// A browser's messages waiting behind the write in flight, oldest first, at most `capacity`;
// its storage grows only as far as a burst needs (most browsers never queue anything). One
// thread at a time (the sessions' loop).
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "channel/hub.hpp"

namespace ambla {

class Outbox {
public:
    explicit Outbox(std::size_t capacity) : capacity(capacity) {}

    // False, and the message dropped, when the box is full.
    bool push(EncodedMessage message) {
        if (count == capacity) return false;
        if (count == slots.size()) grow();
        slots[(first + count) % slots.size()] = std::move(message);
        ++count;
        return true;
    }

    // The oldest message, or nothing when empty.
    EncodedMessage pop() {
        if (count == 0) return nullptr;
        EncodedMessage message = std::move(slots[first]);
        first = (first + 1) % slots.size();
        --count;
        return message;
    }

    std::size_t size() const { return count; }

    void clear() {
        slots = {};
        first = count = 0;
    }

private:
    void grow() {
        std::vector<EncodedMessage> larger(std::min(capacity, std::max<std::size_t>(4, slots.size() * 2)));
        for (std::size_t i = 0; i < count; ++i) larger[i] = std::move(slots[(first + i) % slots.size()]);
        slots = std::move(larger);
        first = 0;
    }

    const std::size_t capacity;
    std::vector<EncodedMessage> slots;
    std::size_t first = 0;
    std::size_t count = 0;
};

}  // namespace ambla
