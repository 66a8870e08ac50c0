// Link manager core: creation and close, the requests in arrival order, publication, the end
// of an attempt (disconnect), writes and the release of the device.
#include "ble/link_manager.hpp"

#include <future>

#include "ble/caller_deliveries.hpp"
#include "ble/link_attempt.hpp"
#include "common/text.hpp"

namespace ambla::ble {
namespace {

constexpr const char* kNotConnected = "le tapis n'est pas connecté";

// Beyond this many requests not yet taken, only the latest still matters: the end state is the
// one the last message asked for.
constexpr std::size_t kRequestBacklog = 64;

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
                         LinkTiming timing, UrgentWrite urgent)
    : events(events), prefix(parsePrefixes(names)), timing(timing), central(std::move(central)),
      urgent(std::move(urgent)) {}

std::unique_ptr<LinkManager> LinkManager::create(LinkEvents& events, std::string_view names,
                                                 std::unique_ptr<Central> central, LinkTiming timing,
                                                 UrgentWrite urgent) {
    std::unique_ptr<LinkManager> manager(
        new LinkManager(events, names, std::move(central), timing, std::move(urgent)));
    std::promise<void> ready;
    auto readyRaised = ready.get_future();
    manager->workerThread = std::thread([raw = manager.get(), &ready] {
        // Open the adapter on the worker: every blocking Bluetooth call runs on this thread.
        Status started = raw->central->start();
        {
            std::lock_guard lock(raw->mu);
            raw->state.Available = started.ok();
            raw->state.Error = started.failed() ? started.error().message : "";
            raw->startupError = raw->state.Error;
        }
        ready.set_value();
        raw->worker.runLoop();
        // Leaving: release what is still open so that no notification outlives the manager.
        raw->teardown();
    });
    readyRaised.wait();
    manager->procedureThread = std::thread([raw = manager.get()] { raw->procedure.run(); });
    return manager;
}

LinkManager::~LinkManager() {
    close();
}

void LinkManager::close() {
    std::call_once(closedOnce, [this] {
        closing.store(true);
        // The attempt ends without a word; its timers are cancelled and its scan asked to stop,
        // so the procedure thread runs out of work and returns.
        onProcedure([this] {
            ++generation;
            if (attempt) {
                attempt->timer.cancel();
                attempt.reset();
            }
            if (scanning) scanning->stop.request_stop();
        });
        procedureWork.reset();
        if (procedureThread.joinable()) procedureThread.join();
        worker.close();  // answers the writes still queued
        if (workerThread.joinable()) workerThread.join();
        if (scanThread.joinable()) scanThread.join();  // its scan was asked to stop
    });
}

BleState LinkManager::info() {
    std::lock_guard lock(mu);
    return state;
}

void LinkManager::connect(BusyAnswer busy) {
    enqueue(Request{Request::connect, std::move(busy)});
}

void LinkManager::disconnect() {
    enqueue(Request{Request::disconnect, {}});
}

void LinkManager::enqueue(Request request) {
    if (closing.load()) return;
    bool schedule = false;
    {
        std::lock_guard lock(requestsLock);
        if (requests.size() >= kRequestBacklog) requests.clear();
        requests.push_back(std::move(request));
        schedule = !requestsScheduled;
        requestsScheduled = true;
    }
    if (schedule) onProcedure([this] { takeRequest(); });
}

void LinkManager::takeRequest() {
    Request request{Request::connect, {}};
    bool more = false;
    {
        std::lock_guard lock(requestsLock);
        request = std::move(requests.front());
        requests.pop_front();
        more = !requests.empty();
        requestsScheduled = more;
    }
    // One request per turn, so that scan results and timers interleave with a flood.
    if (more) onProcedure([this] { takeRequest(); });
    if (closing.load()) return;
    if (request.kind == Request::connect)
        startAttempt(request.busy);
    else
        endAttempt();
}

void LinkManager::update(const std::function<void(BleState&)>& mutation, std::optional<LogLine> before,
                         std::optional<LogLine> after) {
    BleState snapshot;
    {
        std::lock_guard lock(mu);
        mutation(state);
        snapshot = state;
    }
    // Only the procedure thread publishes states, so they reach the events in the order taken.
    if (before) events.publishLog(before->level, before->message);
    events.publishState(snapshot);
    if (after) events.publishLog(after->level, after->message);
}

void LinkManager::startAttempt(const BusyAnswer& busy) {
    BleState current = info();
    if (!current.Available) {
        // From the start-up text kept aside: Error itself may since hold this very message or
        // have been cleared by a disconnect.
        update(
            [&](BleState& s) {
                s.Status = "error";
                s.Error = "Bluetooth indisponible : " + startupError;
            },
            std::nullopt, std::nullopt);
        return;
    }
    if (attempt) {
        // Busy: nothing changes, so only the one who asked needs the state again (a page
        // repeating connect must not make every other browser receive it each time).
        if (busy)
            busy(current);
        else
            events.publishState(current);
        return;
    }
    attempt = std::make_shared<Attempt>(procedure, ++generation);
    update([](BleState& s) { forgetLink(s, "scanning"); }, std::nullopt,
           LogLine{"i", "recherche d'un tapis Bluetooth…"});
    beginSearch(attempt);
}

void LinkManager::endAttempt() {
    ++generation;
    if (attempt) {
        attempt->timer.cancel();
        if (attempt->search) attempt->search->stop.request_stop();
        attempt.reset();
    }
    // A connection step still in the platform releases its own device when the platform returns.
    release();
    update([](BleState& s) { forgetLink(s, "idle"); }, std::nullopt, LogLine{"i", "déconnecté"});
}

void LinkManager::fail(const std::shared_ptr<Attempt>& failed, const Error& error) {
    if (!isCurrent(failed)) return;  // a superseded attempt reports nothing
    failed->timer.cancel();
    attempt.reset();
    update(
        [&](BleState& s) {
            s.Status = "error";
            s.Error = error.message;
            s.Transport.clear();
        },
        LogLine{"!", error.message}, std::nullopt);
}

void LinkManager::release() {
    if (releaseQueued.exchange(true)) return;  // the one waiting will do
    worker.post({[this] {
                     releaseQueued.store(false);
                     teardown();
                 },
                 [this] { releaseQueued.store(false); }});
}

void LinkManager::teardown() {
    writable.store(false);
    writeCharacteristic.reset();
    if (device) device->disconnect();
    device.reset();
}

void LinkManager::write(std::vector<std::uint8_t> bytes, std::function<void(Status)> done, WriteSender sender) {
    if (bytes.empty()) {
        done(ok());  // nothing to send
        return;
    }
    if (closing.load() || !writable.load()) {
        done(failure(kNotConnected));
        return;
    }
    // Exactly one of the job's two callbacks runs, and only when the job was queued.
    auto answer = std::make_shared<std::function<void(Status)>>(std::move(done));
    const bool mustGetThrough = urgent && urgent(bytes);
    WorkerQueue::Job job{[this, bytes = std::move(bytes), answer] {
                             Status result;
                             {
                                 // A platform that hands the answer to the thread that wrote
                                 // (the simulated treadmill) delivers it here, once the write has
                                 // returned: published before the outcome, so both reach the
                                 // sessions' strand in one wake, and no delivery thread wakes.
                                 CallerDeliveries::Scope answers;
                                 result = writeOnWorker(bytes);
                             }
                             (*answer)(std::move(result));
                         },
                         [answer] { (*answer)(failure(kNotConnected)); }};
    auto offered = mustGetThrough ? worker.tryPostUrgent(std::move(job)) : worker.tryPost(std::move(job), sender);
    if (offered == WorkerQueue::Offered::full) {
        // Played seconds late behind a busy adapter, a speed change would surprise the walker.
        (*answer)(failure("Bluetooth occupé : la commande n'a pas été envoyée, réessaie"));
    } else if (offered == WorkerQueue::Offered::closed) {
        (*answer)(failure(kNotConnected));
    }
}

Status LinkManager::writeOnWorker(std::span<const std::uint8_t> bytes) {
    if (!writeCharacteristic || !device) return failure(kNotConnected);
    bool withResponse = (writeCharacteristic->properties & kPropWriteWithoutResponse) == 0;
    return device->write(*writeCharacteristic, bytes, withResponse);
}

}  // namespace ambla::ble
