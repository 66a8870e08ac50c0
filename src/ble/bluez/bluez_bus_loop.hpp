// The BlueZ client's system-bus connection and the one thread that drives it: jobs handed
// over from callers' threads, asynchronous calls with their proxies, signal matches.
// Owned by the BluezClient; its discovery and operations run their D-Bus work through it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "ble/bluez/bluez_objects.hpp"
#include "common/expected.hpp"

namespace ambla::ble::bluez {

// Where waiting threads meet results handed over by the loop thread.
struct Rendezvous {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<Error> death;  // set once the bus connection is gone for good
};

// Hands one result of the loop thread to whoever waits for it; the first result counts.
template <class R>
class Completion {
public:
    Completion(std::shared_ptr<Rendezvous> rendezvous, std::shared_ptr<std::optional<R>> slot)
        : rendezvous_(std::move(rendezvous)), slot_(std::move(slot)) {}

    void operator()(R result) const {
        std::lock_guard lock(rendezvous_->mutex);
        if (!slot_->has_value()) slot_->emplace(std::move(result));
        rendezvous_->changed.notify_all();
    }

private:
    std::shared_ptr<Rendezvous> rendezvous_;
    std::shared_ptr<std::optional<R>> slot_;
};

class BusLoop {
public:
    // Opens the system bus and starts the loop thread; the error tells why the bus is out of reach.
    static Expected<std::unique_ptr<BusLoop>> open();
    ~BusLoop();
    BusLoop(const BusLoop&) = delete;
    BusLoop& operator=(const BusLoop&) = delete;

    // Ends the loop thread; jobs not yet run are dropped. Idempotent.
    void stop();

    // Queues a job for the loop thread; false once the loop is stopped or the bus is lost.
    bool post(std::function<void()> job);

    // From a caller's thread: runs work(done) on the loop thread and waits up to limit for done's
    // result. onTimeout when none came in time; the bus's loss when it went away meanwhile.
    template <class R, class Work>
    R ask(std::chrono::milliseconds limit, R onTimeout, Work work);
    // ask for a step whose outcome changes nothing for the caller (stopping, releasing): waits
    // up to limit for work(done) to finish, so that the next step starts after it.
    template <class Work>
    void settle(std::chrono::milliseconds limit, Work work) {
        static_cast<void>(ask<Status>(limit, ok(), std::move(work)));
    }

    // A completion whose result nobody waits for, or that lands in slot.
    template <class R>
    Completion<R> completion(std::shared_ptr<std::optional<R>> slot = std::make_shared<std::optional<R>>()) const {
        return Completion<R>(rendezvous_, std::move(slot));
    }

    // From a caller's thread: waits until slot holds a result, stop is requested or the bus is
    // lost. The result, the bus's loss, or success when the caller stopped first.
    Status waitForEnd(std::stop_token stop, const std::shared_ptr<std::optional<Status>>& slot);

    // ---- Loop thread only

    // Calls method on a BlueZ object; done(error, out...) runs on the loop thread, error null on success.
    template <class... Out, class Done, class... In>
    void callAsync(const std::string& path, const std::string& interface, const std::string& method,
                   std::chrono::milliseconds limit, Done done, In&&... in);

    // Drops the proxies of path and of the objects under it once their calls have replied.
    void forgetProxies(const std::string& prefix);

    // Routes the signals that match rule to handler for as long as the loop lives.
    void addMatch(const std::string& rule, std::function<void(sdbus::Message&)> handler);

    // The bus connection, for objects served on it (a GATT application, an advertisement): made,
    // used and destroyed on the loop thread, or after the loop has stopped.
    sdbus::IConnection& connection() { return *connection_; }

private:
    struct ProxyEntry {
        std::unique_ptr<sdbus::IProxy> proxy;
        int pending = 0;     // calls waiting for their reply: the proxy must outlive them
        bool stale = false;  // drop once idle
    };

    explicit BusLoop(std::unique_ptr<sdbus::IConnection> connection);

    void run();
    void die(Error reason);
    ProxyEntry& proxyFor(const std::string& path);
    void releaseProxy(const std::string& path);

    // Declared first: destroyed last, after everything made from it.
    std::unique_ptr<sdbus::IConnection> connection_;
    std::shared_ptr<Rendezvous> rendezvous_ = std::make_shared<Rendezvous>();

    // Shared with other threads, under rendezvous_->mutex.
    std::vector<std::function<void()>> jobs_;
    bool stopping_ = false;
    int wakeFd_ = -1;
    std::thread thread_;

    // Loop thread only.
    std::map<std::string, ProxyEntry> proxies_;
    std::vector<sdbus::Slot> matches_;
};

template <class R, class Work>
R BusLoop::ask(std::chrono::milliseconds limit, R onTimeout, Work work) {
    if (std::this_thread::get_id() == thread_.get_id()) {
        return R{Error{"appel bloquant depuis la boucle D-Bus"}};
    }
    auto slot = std::make_shared<std::optional<R>>();
    Completion<R> done(rendezvous_, slot);
    const bool queued = post([work = std::move(work), done]() mutable {
        try {
            work(done);
        } catch (const sdbus::Error& error) {
            done(R{Error{describe(error)}});
        } catch (const std::exception& error) {
            done(R{Error{std::string("erreur interne du client BlueZ : ") + error.what()}});
        }
    });
    std::unique_lock lock(rendezvous_->mutex);
    if (!queued && !rendezvous_->death) return R{Error{"le client BlueZ est arrêté"}};
    rendezvous_->changed.wait_until(lock, std::chrono::steady_clock::now() + limit,
                                    [&] { return slot->has_value() || rendezvous_->death.has_value(); });
    if (slot->has_value()) return std::move(**slot);
    if (rendezvous_->death) return R{*rendezvous_->death};
    return onTimeout;
}

template <class... Out, class Done, class... In>
void BusLoop::callAsync(const std::string& path, const std::string& interface, const std::string& method,
                        std::chrono::milliseconds limit, Done done, In&&... in) {
    auto& entry = proxyFor(path);
    ++entry.pending;
    try {
        entry.proxy->callMethodAsync(method)
            .onInterface(interface)
            .withTimeout(limit)
            .withArguments(std::forward<In>(in)...)
            .uponReplyInvoke([this, path, done](const sdbus::Error* error, Out... out) {
                releaseProxy(path);
                try {
                    done(error, std::move(out)...);
                } catch (...) {
                    // A reply handler never lets an exception into sd-bus's dispatch.
                }
            });
    } catch (const sdbus::Error& error) {
        releaseProxy(path);
        done(&error, Out{}...);
    }
}

}  // namespace ambla::ble::bluez
