// Link manager core: the worker and the hand-off to it, snapshots and ordered publication,
// generations, Disconnect, Write and the release of the device.
#include "ble/link_manager.hpp"

#include <boost/asio/post.hpp>

#include <future>

#include "common/text.hpp"

namespace ambla::ble {
namespace {

// Every field but Available goes: a new status with nothing known about any treadmill.
void forgetLink(BleState& s, const char* status) {
    s.Status = status;
    s.Device.clear();
    s.Address.clear();
    s.Transport.clear();
    s.Service.clear();
    s.Notify.clear();
    s.Write.clear();
    s.Error.clear();
}

}  // namespace

std::vector<std::string> parsePrefixes(std::string_view names) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = names.find(',', start);
        std::string_view piece =
            names.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        std::string upper = upperCase(piece);
        std::string_view trimmed = trimSpace(upper);
        if (!trimmed.empty()) out.emplace_back(trimmed);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return out;
}

LinkManager::LinkManager(LinkEvents& events, std::string_view names, std::unique_ptr<Central> central,
                         LinkTiming timing)
    : events(events), prefix(parsePrefixes(names)), timing(timing), central(std::move(central)) {}

std::shared_ptr<LinkManager> LinkManager::create(LinkEvents& events, std::string_view names,
                                                 std::unique_ptr<Central> central, LinkTiming timing) {
    std::shared_ptr<LinkManager> manager(new LinkManager(events, names, std::move(central), timing));
    std::promise<void> ready;
    auto readyRaised = ready.get_future();
    manager->worker = std::thread([raw = manager.get(), &ready] {
        // Open the adapter on the worker: every Bluetooth operation runs on this thread.
        Status started = raw->central->start();
        {
            std::lock_guard lock(raw->mu);
            raw->state.Available = !started;
            raw->state.Error = started ? started->message : "";
            raw->startupError = raw->state.Error;
        }
        ready.set_value();
        raw->loop();
    });
    readyRaised.wait();
    manager->requestThread = std::thread([raw = manager.get()] { raw->requests.run(); });
    return manager;
}

LinkManager::~LinkManager() {
    closed.store(true);
    cmds.close();
    requestsWork.reset();
    if (requestThread.joinable()) requestThread.join();
    if (worker.joinable()) {
        if (worker.get_id() == std::this_thread::get_id())
            worker.detach();
        else
            worker.join();
    }
}

void LinkManager::close() {
    closed.store(true);
    cancel.store(true);
    {
        std::lock_guard lock(mu);
        ++gen;
    }
    cmds.close();
    // Requests still queued run to their end: they find the worker closed, and each write's
    // caller hears about it.
    requestsWork.reset();
    if (requestThread.joinable()) requestThread.join();
    std::unique_lock lock(tasksLock);
    tasksEnded.wait(lock, [&] { return runningTasks == 0; });
}

void LinkManager::loop() {
    cmds.runLoop();
    // Leaving: release what is still open so that no notification outlives the manager.
    teardown();
}

bool LinkManager::doOnWorker(std::function<void()> fn) {
    return cmds.runAndWait(std::move(fn));
}

BleState LinkManager::info() {
    std::lock_guard lock(mu);
    return state;
}

void LinkManager::update(const std::function<void(BleState&)>& mutation, std::optional<LogLine> after) {
    BleState snapshot;
    std::uint64_t ticket;
    {
        std::lock_guard lock(mu);
        mutation(state);
        snapshot = state;
        ticket = nextTicket++;
    }
    publish(ticket, std::nullopt, snapshot, after);
}

bool LinkManager::updateIfCurrent(std::int64_t g, const std::function<void(BleState&)>& mutation,
                                  std::optional<LogLine> after) {
    BleState snapshot;
    std::uint64_t ticket;
    {
        std::lock_guard lock(mu);
        if (gen != g) return false;
        mutation(state);
        snapshot = state;
        ticket = nextTicket++;
    }
    publish(ticket, std::nullopt, snapshot, after);
    return true;
}

void LinkManager::publish(std::uint64_t ticket, const std::optional<LogLine>& before, const BleState& snapshot,
                          const std::optional<LogLine>& after) {
    // Wait for the snapshots taken before this one, so that a browser never sees an older
    // state after a newer one. The turn lock is released before the hub is called.
    {
        std::unique_lock lock(publishing);
        publishTurn.wait(lock, [&] { return published == ticket; });
    }
    if (before) events.publishLog(before->level, before->message);
    events.publishState(snapshot);
    if (after) events.publishLog(after->level, after->message);
    {
        std::lock_guard lock(publishing);
        ++published;
    }
    publishTurn.notify_all();
}

bool LinkManager::current(std::int64_t g) {
    std::lock_guard lock(mu);
    return gen == g;
}

void LinkManager::fail(std::int64_t g, const Error& err) {
    BleState snapshot;
    std::uint64_t ticket;
    {
        std::lock_guard lock(mu);
        if (gen != g) return;  // a superseded attempt reports nothing
        state.Status = "error";
        state.Error = err.message;
        state.Transport.clear();
        snapshot = state;
        ticket = nextTicket++;
    }
    publish(ticket, LogLine{"!", err.message}, snapshot, std::nullopt);
}

void LinkManager::teardown() {
    if (hasDev && dev) dev->disconnect();
    dev.reset();
    hasDev = false;
    hasWrite = false;
    writeProps = 0;
    writeChar = GattCharacteristic{};
}

void LinkManager::teardownIfOwnedBy(std::int64_t g) {
    // A newer attempt may already hold a device of its own; leave that one alone.
    if (hasDev && devGen != g) return;
    teardown();
}

void LinkManager::connect() {
    boost::asio::post(requests, [this] { startConnecting(); });
}

void LinkManager::disconnect() {
    boost::asio::post(requests, [this] { stopAndRelease(); });
}

void LinkManager::write(std::vector<std::uint8_t> bytes, std::function<void(Status)> done) {
    if (bytes.empty()) {
        done(ok());  // nothing to send
        return;
    }
    if (closed.load()) {
        done(failure("le tapis n'est pas connecté"));
        return;
    }
    boost::asio::post(requests, [this, bytes = std::move(bytes), done = std::move(done)] { done(writeNow(bytes)); });
}

void LinkManager::stopAndRelease() {
    cancel.store(true);
    {
        std::lock_guard lock(mu);
        ++gen;
    }
    doOnWorker([this] { teardown(); });
    update([](BleState& s) { forgetLink(s, "idle"); }, LogLine{"i", "déconnecté"});
}

Status LinkManager::writeNow(std::span<const std::uint8_t> data) {
    if (data.empty()) return ok();
    Status result = failure("le tapis n'est pas connecté");
    doOnWorker([&] {
        if (!hasWrite || !dev) {
            result = failure("le tapis n'est pas connecté");
            return;
        }
        bool withResponse = (writeProps & kPropWriteWithoutResponse) == 0;
        result = dev->write(writeChar, data, withResponse);
    });
    return result;
}

void LinkManager::startConnecting() {
    if (closed.load()) return;
    enum class Outcome { unavailable, busy, started } outcome;
    std::int64_t g = 0;
    BleState snapshot;
    std::uint64_t ticket;
    {
        std::lock_guard lock(mu);
        if (!state.Available) {
            outcome = Outcome::unavailable;
            // From the start-up text kept aside: Error itself may since hold this very
            // message or have been cleared by a Disconnect.
            state.Status = "error";
            state.Error = "Bluetooth indisponible : " + startupError;
        } else if (state.Status == "scanning" || state.Status == "connecting" || state.Status == "connected") {
            outcome = Outcome::busy;
        } else {
            outcome = Outcome::started;
            // Leave "idle"/"error" at once, so that a second Connect only republishes.
            g = ++gen;
            cancel.store(false);
            forgetLink(state, "scanning");
        }
        snapshot = state;
        ticket = nextTicket++;
    }
    publish(ticket, std::nullopt, snapshot,
            outcome == Outcome::started ? std::optional<LogLine>(LogLine{"i", "recherche d'un tapis Bluetooth…"})
                                        : std::nullopt);
    if (outcome == Outcome::started) {
        startTask([g](std::shared_ptr<LinkManager> self) { self->runAttempt(g); });
    }
}

void LinkManager::startTask(std::function<void(std::shared_ptr<LinkManager>)> task) {
    {
        std::lock_guard lock(tasksLock);
        ++runningTasks;
    }
    std::thread([self = shared_from_this(), task = std::move(task)] {
        task(self);
        std::lock_guard lock(self->tasksLock);
        --self->runningTasks;
        self->tasksEnded.notify_all();
    }).detach();
}

}  // namespace ambla::ble
