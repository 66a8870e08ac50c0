/*
 * Plays the platform's Bluetooth stack over an in-memory scenario: scans call back with
 * advertisements, and a connect yields a device whose GATT calls are answered from the scenario's
 * tables or fail as its fault settings say. start() loads the scenario and has to succeed before a
 * scan or connect is accepted. Both of those block their caller, waiting on one condition variable
 * that also wakes them when the adapter closes. A connection is a Link handed to the peripheral,
 * the pumps and the device, so closing it from one side ends it for the others.
 */
#include "ble/sim/sim_central.hpp"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "ble/backends.hpp"
#include "ble/sim/peripheral.hpp"

namespace ambla::ble {

namespace sim {

namespace {

// The platform's own texts, as the link manager would get them from a radio.
constexpr const char* kNotConnected = "Not connected";
constexpr const char* kNoSuchAttribute = "Invalid attribute handle";
constexpr const char* kScanInProgress = "Operation already in progress";
constexpr const char* kConnectTimeout = "timeout on Connect";
constexpr const char* kWriteNotPermitted = "Write not permitted";
constexpr const char* kNotifyNotSupported = "Operation is not supported";
constexpr const char* kAdapterClosed = "adaptateur Bluetooth fermé";
constexpr const char* kNotStarted = "adaptateur Bluetooth non ouvert";

// Attribute handles: the service's position in the upper bits, the characteristic's below.
std::uint64_t serviceHandle(std::size_t index) {
    // Positions count from 1 so that 0 is never a valid handle: the first service gets 0x10000,
    // the second 0x20000.
    return static_cast<std::uint64_t>(index + 1) << 16;
}
std::uint64_t characteristicHandle(std::size_t service, std::size_t index) {
    // The first characteristic of the second service gets 0x20001. Low bits of zero mean the
    // service itself.
    return serviceHandle(service) | static_cast<std::uint64_t>(index + 1);
}

class SimDevice final : public Device {
public:
    SimDevice(std::shared_ptr<Peripheral> peripheral, std::shared_ptr<Link> link)
        : peripheral_(std::move(peripheral)), link_(std::move(link)) {}
    // Dropping the device ends the connection even if disconnect() was never called. After
    // disconnect() the link is closed a second time here.
    ~SimDevice() override { link_->close(); }

    Expected<std::vector<GattService>> discoverServices() override {
        if (!link_->connected()) return Error{kNotConnected};
        if (faults().serviceDiscoveryError) return Error{*faults().serviceDiscoveryError};
        std::vector<GattService> services;
        const auto& setups = peripheral_->setup().services;
        // The id encodes the position in the scenario's list and serviceIndex() reads it back, so
        // that list must not change while a device exists.
        for (std::size_t i = 0; i < setups.size(); ++i) services.push_back({setups[i].uuid, serviceHandle(i)});
        return services;
    }

    Expected<std::vector<GattCharacteristic>> discoverCharacteristics(const GattService& service) override {
        if (!link_->connected()) return Error{kNotConnected};
        const auto index = serviceIndex(service.id);
        if (!index) return Error{kNoSuchAttribute};
        const auto& setup = peripheral_->setup().services[*index];
        // Only the named service fails; the characteristics of the others can still be discovered.
        if (faults().characteristicDiscoveryError && sameUuid(setup.uuid, faults().characteristicDiscoveryService)) {
            return Error{*faults().characteristicDiscoveryError};
        }
        std::vector<GattCharacteristic> characteristics;
        for (std::size_t i = 0; i < setup.characteristics.size(); ++i) {
            characteristics.push_back(
                {setup.characteristics[i].uuid, setup.characteristics[i].properties, characteristicHandle(*index, i)});
        }
        return characteristics;
    }

    Status subscribe(const GattCharacteristic& characteristic, ValueHandler onValue) override {
        if (!link_->connected()) return failure(kNotConnected);
        if (faults().subscribeError) return failure(*faults().subscribeError);
        const auto found = find(characteristic.id);
        if (!found) return failure(kNoSuchAttribute);
        const auto& [service, setup] = *found;
        if ((setup->properties & (kPropNotify | kPropIndicate)) == 0) return failure(kNotifyNotSupported);
        // The link is given only a handle, so the framing flags of the owning service go along
        // with it.
        link_->subscribe(characteristic.id, std::move(onValue), service->carriesFrames, service->enveloped);
        return ok();
    }

    Status write(const GattCharacteristic& characteristic, std::span<const std::uint8_t> data,
                 bool withResponse) override {
        if (!link_->connected()) return failure(kNotConnected);
        if (faults().writeError) return failure(*faults().writeError);
        // Sleeps on the caller's thread before the handle and property checks, so a write refused
        // by those takes the full delay too, while writeError above answers at once.
        if (faults().writeDelay.count() > 0) std::this_thread::sleep_for(faults().writeDelay);
        const auto found = find(characteristic.id);
        if (!found) return failure(kNoSuchAttribute);
        const auto& [service, setup] = *found;
        // The peripheral takes only the kind of write the characteristic declares.
        if ((setup->properties & (withResponse ? kPropWrite : kPropWriteWithoutResponse)) == 0) {
            return failure(kWriteNotPermitted);
        }
        // A permitted write to any other service succeeds and its data is dropped. A reply goes to
        // the link before this call returns, so the notification can arrive ahead of the write's
        // own result.
        if (service->carriesFrames) {
            if (auto reply = peripheral_->write(data, service->enveloped, SimClock::now()))
                link_->notify(std::move(*reply));
        }
        return ok();
    }

    Expected<bool> isConnected() override { return link_->connected(); }

    void disconnect() override { link_->close(); }

private:
    const Faults& faults() const { return peripheral_->setup().faults; }

    // Undoes serviceHandle(): 0x20000 gives index 1. Zero, a position past the end and a
    // characteristic's handle such as 0x20001 give nullopt.
    std::optional<std::size_t> serviceIndex(std::uint64_t handle) const {
        const auto position = handle >> 16;
        if (position == 0 || position > peripheral_->setup().services.size() || (handle & 0xFFFF) != 0)
            return std::nullopt;
        return static_cast<std::size_t>(position - 1);
    }

    // Splits a handle into its two positions: 0x20001 leads to the second service and its first
    // characteristic. The pointers reach into the peripheral's setup and hold as long as
    // peripheral_ keeps it alive.
    std::optional<std::pair<const ServiceSetup*, const CharacteristicSetup*>> find(std::uint64_t handle) const {
        const auto service = serviceIndex(handle & ~std::uint64_t{0xFFFF});
        const auto position = handle & 0xFFFF;
        if (!service) return std::nullopt;
        const auto& setup = peripheral_->setup().services[*service];
        if (position == 0 || position > setup.characteristics.size()) return std::nullopt;
        return std::pair{&setup, &setup.characteristics[position - 1]};
    }

    const std::shared_ptr<Peripheral> peripheral_;
    const std::shared_ptr<Link> link_;
};

class SimCentral final : public Central {
public:
    using Loader = std::function<Expected<Scenario>()>;

    SimCentral(Loader load, SimTiming timing) : load_(std::move(load)), timing_(timing) {}

    // Waits until the blocked scans and connects have left, since they still use the members. It
    // must not run inside a scan handler: scan() stays in flight until the thread running that
    // handler is joined, so the wait would never end.
    ~SimCentral() override {
        {
            std::unique_lock lock(mu_);
            closing_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return callsInFlight_ == 0; });
        }
        // Devices may outlive their adapter; their links end here, as a radio switched off.
        pumps_.closeAll();
    }

    // A repeated start succeeds without loading again. A failed one leaves started_ false and no
    // peripherals, so it can be retried and runs the loader anew. The loader runs under mu_, which
    // holds up other calls meanwhile.
    Status start() override {
        std::lock_guard lock(mu_);
        if (started_) return ok();
        auto scenario = load_();
        if (!scenario) return scenario.error();
        if (scenario->adapterError) return failure(*scenario->adapterError);
        const auto now = SimClock::now();
        for (auto& setup : scenario->peripherals) {
            peripherals_.push_back(std::make_shared<Peripheral>(std::move(setup), now));
        }
        scanError_ = scenario->scanError;
        scanErrorAfter_ = scenario->scanErrorAfter;
        started_ = true;
        return ok();
    }

    Status scan(const ScanHandler& onResult, std::stop_token stop) override {
        std::unique_lock lock(mu_);
        if (!started_) return failure(kNotStarted);
        if (closing_) return failure(kAdapterClosed);
        if (scanError_ && !scanErrorAfter_) return failure(*scanError_);
        if (stop.stop_requested()) return ok();
        if (scanning_) return failure(kScanInProgress);  // one scan per adapter at a time
        scanning_ = true;
        ++callsInFlight_;

        const auto startedAt = SimClock::now();
        // Handlers run on this thread while the caller waits below with mu_ released, so a handler
        // may call connect(). Capturing onResult by reference works because the thread is joined
        // before scan() returns.
        std::jthread reporter(
            [this, &onResult, startedAt](std::stop_token quit) { report(onResult, startedAt, quit); });
        bool endedByPlatform = false;
        // The wait returns false both on timeout and on a stop request, so the stop token is asked
        // again. With a limit of 500 ms, a stop at 200 ms returns ok and reaching 500 ms returns
        // the scan error.
        if (scanErrorAfter_) {
            // The platform ends this scan by itself unless it is stopped first.
            endedByPlatform = !changed_.wait_until(lock, stop, startedAt + *scanErrorAfter_, [this] {
                return closing_;
            }) && !stop.stop_requested();
        } else {
            changed_.wait(lock, stop, [this] { return closing_; });
        }
        // A handler may be waiting for mu_ at this moment, and joining with the lock held would
        // deadlock. scanning_ stays true until the join is done, so a new scan cannot overlap the
        // last handler call.
        lock.unlock();
        reporter.request_stop();
        reporter.join();
        lock.lock();

        scanning_ = false;
        --callsInFlight_;
        // Notified with mu_ held: once the lock is free and the count is zero, the destructor may
        // go on to destroy changed_.
        changed_.notify_all();
        return endedByPlatform ? failure(*scanError_) : ok();
    }

    Expected<std::unique_ptr<Device>> connect(const DeviceAddress& address) override {
        std::unique_lock lock(mu_);
        if (!started_) return Error{kNotStarted};
        if (closing_) return Error{kAdapterClosed};
        ++callsInFlight_;
        auto result = establish(lock, address);
        --callsInFlight_;
        changed_.notify_all();
        return result;
    }

private:
    // Reports every advertising peripheral once per interval until the scan stops.
    void report(const ScanHandler& onResult, SimClock::time_point startedAt, std::stop_token quit) {
        std::mt19937 random{std::random_device{}()};
        std::mutex pace;
        std::condition_variable_any tick;
        for (std::uint64_t round = 0; !quit.stop_requested(); ++round) {
            const auto now = SimClock::now();
            // Read without mu_: the list is filled before started_ is set and not altered
            // afterwards.
            for (const auto& peripheral : peripherals_) {
                const auto& setup = peripheral->setup();
                if (now - startedAt < setup.advertiseAfter || !peripheral->advertising()) continue;
                Advertisement heard;
                heard.address = setup.address;
                heard.rssi = setup.rssi;
                if (setup.rssiJitter > 0) {
                    // Both bounds are included: -58 with a jitter of 3 gives -61 to -55.
                    heard.rssi = static_cast<std::int16_t>(
                        heard.rssi + std::uniform_int_distribution<int>(-setup.rssiJitter, setup.rssiJitter)(random));
                }
                // Such a peripheral puts its services in the advertisement and its name in the
                // scan response, which the platform reports separately.
                const bool scanResponse = setup.nameInScanResponse && round % 2 == 1;
                if (!setup.nameInScanResponse || scanResponse) heard.localName = setup.name;
                if (!scanResponse) heard.serviceUuids = setup.advertisedServices;
                if (quit.stop_requested()) return;
                try {
                    onResult(heard);
                } catch (...) {
                    // A handler's failure must not end the platform's scan thread.
                }
            }
            std::unique_lock lock(pace);
            // The predicate is always false, so only the interval or a stop request ends the wait;
            // a plain sleep would delay the end of the scan.
            tick.wait_for(lock, quit, timing_.advertisingInterval, [] { return false; });
        }
    }

    // Called and left with mu_ held; the peripheral and the links are reached with it released
    // (their locks are never taken under the central's).
    Expected<std::unique_ptr<Device>> establish(std::unique_lock<std::mutex>& lock, const DeviceAddress& address) {
        const auto peripheral = findPeripheral(address);
        const auto faults = peripheral ? peripheral->setup().faults : Faults{};
        lock.unlock();
        const bool switchedOff = peripheral && peripheral->switchedOff();
        lock.lock();
        // Nothing answers for an unknown, switched-off or mute peripheral: the platform waits it out.
        const bool answers = peripheral && !switchedOff && !faults.connectNeverAnswers &&
                             faults.connectDelay < timing_.connectTimeout;
        // With the default limit of 10000 ms, a delay of 3000 answers after 3 s, while 10000 or
        // more times out after 10 s. A zero wait still checks closing_, which may have been set
        // while the lock was released. connectError is reported only once the delay has passed.
        const auto wait = answers ? std::chrono::milliseconds(faults.connectDelay) : timing_.connectTimeout;
        if (changed_.wait_for(lock, wait, [this] { return closing_; })) return Error{kAdapterClosed};
        if (!answers) return Error{kConnectTimeout};
        if (faults.connectError) return Error{*faults.connectError};

        lock.unlock();
        auto link = std::make_shared<Link>(peripheral, timing_.notifyPeriod, SimClock::now());
        // A new connection replaces the peripheral's earlier one, whose link is closed. This call
        // still counts in callsInFlight_, so the destructor cannot reach pumps_.closeAll() before
        // the new link is registered.
        if (auto previous = peripheral->attach(link)) previous->close();
        pumps_.start(link);
        lock.lock();
        return std::unique_ptr<Device>(std::make_unique<SimDevice>(peripheral, std::move(link)));
    }

    std::shared_ptr<Peripheral> findPeripheral(const DeviceAddress& address) const {
        for (const auto& peripheral : peripherals_) {
            if (peripheral->setup().address == address) return peripheral;
        }
        return nullptr;
    }

    const Loader load_;
    const SimTiming timing_;

    std::mutex mu_;
    // Signals two things, closing_ being set and callsInFlight_ falling, hence notify_all
    // throughout. The _any type is needed for waits that take a stop token.
    std::condition_variable_any changed_;
    bool started_ = false;
    bool closing_ = false;
    bool scanning_ = false;
    int callsInFlight_ = 0;
    std::optional<std::string> scanError_;
    std::optional<std::chrono::milliseconds> scanErrorAfter_;
    std::vector<std::shared_ptr<Peripheral>> peripherals_;  // fixed once started
    Pumps pumps_;  // its own lock, never taken under mu_
};

}  // namespace

// Each load returns a copy, because start() moves the peripherals out of what it receives.
std::unique_ptr<Central> makeSimulatedCentral(Scenario scenario, SimTiming timing) {
    return std::make_unique<SimCentral>([scenario = std::move(scenario)] { return Expected<Scenario>(scenario); },
                                        timing);
}

}  // namespace sim

// The path is read only when start() runs, so a missing or malformed file shows up as its error
// and not here. An empty path selects the default scenario.
std::unique_ptr<Central> makeSimulatedCentral(const std::string& scenarioPath) {
    return std::make_unique<sim::SimCentral>(
        [scenarioPath]() -> Expected<sim::Scenario> {
            if (scenarioPath.empty()) return sim::defaultScenario();
            return sim::loadScenario(scenarioPath);
        },
        sim::SimTiming{});
}

}  // namespace ambla::ble
