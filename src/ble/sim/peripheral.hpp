// One simulated peripheral while the program runs (its belt and whether it is linked), and
// the link a connection holds to it, whose notifications a delivery thread of the simulated
// central carries (Pumps), or the thread that wrote when it takes the answer to its write
// (ble/caller_deliveries). Used by the simulated central and its devices.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "ble/central.hpp"
#include "ble/sim/belt.hpp"
#include "ble/sim/scenario.hpp"

namespace ambla::ble::sim {

class Link;

class Peripheral {
public:
    Peripheral(PeripheralSetup setup, SimClock::time_point poweredOn);

    const PeripheralSetup& setup() const { return setup_; }

    // Heard by scans: powered and not held by a connection, as a single-link peripheral.
    bool advertising();
    bool switchedOff();

    // The belt, shared by every connection the treadmill ever takes.
    std::optional<Bytes> write(std::span<const std::uint8_t> value, bool envelopedLayout, SimClock::time_point now);
    std::optional<Bytes> periodicStatus(SimClock::time_point now);

    // A new connection replaces an older one, which the caller then drops.
    std::shared_ptr<Link> attach(const std::shared_ptr<Link>& link);
    // The link has ended; a switched-off peripheral never advertises again.
    void detach(const Link* link, bool switchOff);

private:
    const PeripheralSetup setup_;
    std::mutex mu_;
    Belt belt_;
    std::weak_ptr<Link> link_;
    bool linked_ = false;
    bool switchedOff_ = false;
};

class Link : public std::enable_shared_from_this<Link> {
public:
    // The link drops by itself at the peripheral's link-loss time. Only the answer to a write is
    // delivered before a thread runs pump() (Pumps::start). Made only as a shared_ptr.
    Link(std::shared_ptr<Peripheral> peripheral, std::chrono::milliseconds notifyPeriod,
         SimClock::time_point connectedAt);
    ~Link();
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    bool connected();

    // Values go to `onValue` from the delivery thread (or the thread that wrote, see notify);
    // frames are wrapped for enveloped layouts.
    void subscribe(std::uint64_t characteristic, ValueHandler onValue, bool carriesFrames, bool enveloped);

    // A status frame for every subscription of the treadmill's services, in turn behind those
    // waiting. When none waits and the calling thread takes what it is owed, that thread
    // delivers it once its call has returned, and the delivery thread is not woken.
    void notify(Bytes frame);

    // Ends the link. Once it returns, no value handler runs or starts, except when it is called
    // from a value handler itself, which then is the last one.
    void close();

    // The delivery loop: notifications, the periodic status, the link's loss. Returns once the
    // link has ended; run by one thread, which holds the link meanwhile.
    void pump();
    // pump() has returned.
    bool pumped() const { return pumpEnded_.load(); }

private:
    struct Subscription {
        ValueHandler onValue;
        bool carriesFrames = false;
        bool enveloped = false;
    };
    enum class State { Open, Closed, Lost };

    // Takes the next frame of the outbox and hands it to every subscription; one delivery runs
    // at a time, on the delivery thread or on a thread the frame was owed to. Under mu_, which
    // is released around each handler.
    void deliverNext(std::unique_lock<std::mutex>& lock);
    // A frame owed to the thread that wrote: it delivers what waits, unless the link has ended
    // or the delivery thread took it first.
    void deliverOwed();
    bool lostBy(SimClock::time_point now) const { return lostAt_ && now >= *lostAt_; }

    const std::shared_ptr<Peripheral> peripheral_;
    const std::chrono::milliseconds notifyPeriod_;
    const SimClock::time_point connectedAt_;
    std::optional<SimClock::time_point> lostAt_;
    bool switchOffOnLoss_ = false;

    std::mutex mu_;
    std::condition_variable wake_;   // the delivery thread waits on it: frames, the link's end
    std::condition_variable quiet_;  // close() waits on it: a delivery or the pump has ended
    State state_ = State::Open;
    std::map<std::uint64_t, Subscription> subscriptions_;
    std::deque<Bytes> outbox_;
    std::uint8_t envelopeSequence_ = 0;  // the treadmill's own counter, taken by the one delivery running
    bool delivering_ = false;            // a delivery runs, on deliveringThread_
    std::thread::id deliveringThread_;
    std::thread::id pumpThread_;  // set when pump() starts
    bool pumpStarted_ = false;
    std::atomic<bool> pumpEnded_{false};  // written under mu_, read anywhere
};

// The delivery threads of a central's links, owned and joined here. Each thread holds its link
// until the link ends, so that a value handler that lets go of the last owner of its device
// returns into a link still alive, and the thread then runs out. The central calls it under no
// lock of its own; its lock is taken alone.
class Pumps {
public:
    Pumps() = default;
    Pumps(const Pumps&) = delete;
    Pumps& operator=(const Pumps&) = delete;
    // Closes every link still running and joins every thread.
    ~Pumps() { closeAll(); }

    // Starts the thread of a new link, and joins those of links already ended.
    void start(const std::shared_ptr<Link>& link);
    void closeAll();

private:
    using Running = std::vector<std::pair<std::shared_ptr<Link>, std::thread>>;
    std::mutex mu_;  // guards running_; no other lock is taken under it, and no link is closed under it
    Running running_;
};

}  // namespace ambla::ble::sim
