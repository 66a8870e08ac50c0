#include "ble/bluez/bluez_bus_loop.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace ambla::ble::bluez {

Expected<std::unique_ptr<BusLoop>> BusLoop::open() {
    std::unique_ptr<sdbus::IConnection> connection;
    try {
        connection = sdbus::createSystemBusConnection();
    } catch (const sdbus::Error& error) {
        return Error{"le bus système D-Bus est injoignable (" + error.getMessage() + ")"};
    }
    std::unique_ptr<BusLoop> loop(new BusLoop(std::move(connection)));
    if (loop->wakeFd_ < 0 || !loop->thread_.joinable()) {
        return Error{"impossible de préparer la boucle D-Bus (" + std::string(std::strerror(errno)) + ")"};
    }
    return loop;
}

BusLoop::BusLoop(std::unique_ptr<sdbus::IConnection> connection) : connection_(std::move(connection)) {
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ >= 0) thread_ = std::thread([this] { run(); });
}

BusLoop::~BusLoop() {
    stop();
    // The loop has ended: what it owned goes before the connection it was made from.
    jobs_.clear();
    proxies_.clear();
    matches_.clear();
    connection_.reset();
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void BusLoop::stop() {
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(rendezvous_->mutex);
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
}

void BusLoop::run() {
    // sdbus-c++ offers an event loop thread of its own, but it aborts the process when the bus
    // daemon goes away. Driving sd-bus by poll here keeps every failure of the bus a catchable
    // exception, which ends this loop and fails the waiting callers with a French error instead.
    // The eventfd wakes the poll when a caller hands a job over or the loop must stop.
    try {
        for (;;) {
            std::vector<std::function<void()>> jobs;
            {
                std::lock_guard lock(rendezvous_->mutex);
                if (stopping_) return;
                jobs.swap(jobs_);
            }
            for (auto& job : jobs) {
                try {
                    job();
                } catch (const std::exception&) {
                    // A job that cannot reach bluetoothd changes nothing; a dead bus shows below.
                }
            }
            while (connection_->processPendingRequest()) {}
            const auto pollData = connection_->getEventLoopPollData();
            pollfd fds[2] = {{pollData.fd, pollData.events, 0}, {wakeFd_, POLLIN, 0}};
            const int ready = ::poll(fds, 2, pollData.getPollTimeout());
            if (ready < 0 && errno != EINTR) throw std::system_error(errno, std::generic_category(), "poll");
            if (fds[1].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] auto got = ::read(wakeFd_, &count, sizeof count);
            }
            if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
                while (connection_->processPendingRequest()) {}
                throw std::system_error(ECONNRESET, std::generic_category(), "bus socket closed");
            }
        }
    } catch (const sdbus::Error& error) {
        die(Error{"connexion au bus système perdue (" + error.getMessage() + ")"});
    } catch (const std::exception& error) {
        die(Error{"connexion au bus système perdue (" + std::string(error.what()) + ")"});
    }
}

void BusLoop::die(Error reason) {
    std::lock_guard lock(rendezvous_->mutex);
    if (!rendezvous_->death) rendezvous_->death = std::move(reason);
    jobs_.clear();
    rendezvous_->changed.notify_all();
}

bool BusLoop::post(std::function<void()> job) {
    {
        std::lock_guard lock(rendezvous_->mutex);
        if (rendezvous_->death || stopping_) return false;
        jobs_.push_back(std::move(job));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wakeFd_, &one, sizeof one);
    return true;
}

Status BusLoop::waitForEnd(std::stop_token stop, const std::shared_ptr<std::optional<Status>>& slot) {
    std::stop_callback wake(stop, [this] {
        std::lock_guard lock(rendezvous_->mutex);
        rendezvous_->changed.notify_all();
    });
    std::unique_lock lock(rendezvous_->mutex);
    rendezvous_->changed.wait(
        lock, [&] { return stop.stop_requested() || slot->has_value() || rendezvous_->death.has_value(); });
    if (slot->has_value()) return **slot;
    if (rendezvous_->death && !stop.stop_requested()) return *rendezvous_->death;
    return ok();
}

BusLoop::ProxyEntry& BusLoop::proxyFor(const std::string& path) {
    auto& entry = proxies_[path];
    if (!entry.proxy) entry.proxy = sdbus::createProxy(*connection_, kBluez, path);
    entry.stale = false;
    return entry;
}

void BusLoop::releaseProxy(const std::string& path) {
    const auto it = proxies_.find(path);
    if (it == proxies_.end()) return;
    --it->second.pending;
    if (it->second.stale && it->second.pending == 0) forgetProxies(path);
}

void BusLoop::forgetProxies(const std::string& prefix) {
    for (auto& [path, entry] : proxies_) {
        if (path == prefix || isUnder(path, prefix)) entry.stale = true;
    }
    // Never destroyed on the spot: the caller may be running inside one of their callbacks.
    post([this] {
        for (auto it = proxies_.begin(); it != proxies_.end();) {
            if (it->second.stale && it->second.pending == 0) {
                it = proxies_.erase(it);
            } else {
                ++it;
            }
        }
    });
}

void BusLoop::addMatch(const std::string& rule, std::function<void(sdbus::Message&)> handler) {
    matches_.push_back(connection_->addMatch(rule, [handler = std::move(handler)](sdbus::Message& message) {
        try {
            handler(message);
        } catch (...) {
            // A malformed signal is dropped; nothing may escape into sd-bus's dispatch.
        }
    }));
}

}  // namespace ambla::ble::bluez
