// The link manager: sole owner of the Bluetooth link to one treadmill. Created once by the
// entry; driven by the WebSocket sessions (connect, disconnect, write) and read through info.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ble/central.hpp"
#include "ble/worker_queue.hpp"
#include "ble/link.hpp"

namespace ambla::ble {

// The search and the link watch run on these; tests shorten them, the product never does.
struct LinkTiming {
    std::chrono::milliseconds searchWindow{6000};
    std::chrono::milliseconds searchCheck{100};
    std::chrono::milliseconds extraListening{1200};
    std::chrono::milliseconds scanEndWait{3000};
    std::chrono::milliseconds linkCheck{2000};
};

// Upper-cased, trimmed, non-empty pieces of a comma-separated list of name prefixes.
std::vector<std::string> parsePrefixes(std::string_view names);

class LinkManager final : public LinkControl, public std::enable_shared_from_this<LinkManager> {
public:
    // Returns once the worker has opened the adapter, so Available and Error are settled.
    static std::shared_ptr<LinkManager> create(LinkEvents& events, std::string_view names,
                                               std::unique_ptr<Central> central, LinkTiming timing = {});
    ~LinkManager() override;

    BleState info() override;
    void connect() override;
    void disconnect() override;
    void write(std::vector<std::uint8_t> bytes, std::function<void(Status)> done) override;

    bool matches(std::string_view name, const Advertisement& result) const;

    // Supersedes any attempt, stops the worker (queued work is dropped, its callers released)
    // and waits until the procedure and watch tasks have ended. Tests only: the product's
    // manager lives until the process ends.
    void close();

private:
    struct Found {
        DeviceAddress address;
        std::string name;
    };
    struct StepOutputs;

    LinkManager(LinkEvents& events, std::string_view names, std::unique_ptr<Central> central, LinkTiming timing);

    void startConnecting();
    void stopAndRelease();
    Status writeNow(std::span<const std::uint8_t> data);

    void loop();
    bool doOnWorker(std::function<void()> fn);
    // A log line that belongs to a state change: it travels in the change's turn, so that
    // browsers see lines and states in the order they happened.
    struct LogLine {
        std::string_view level;
        std::string message;
    };

    void update(const std::function<void(BleState&)>& mutation, std::optional<LogLine> after = std::nullopt);
    // The generation test and the change as one step; false (and nothing published) when superseded.
    bool updateIfCurrent(std::int64_t g, const std::function<void(BleState&)>& mutation,
                         std::optional<LogLine> after = std::nullopt);
    void publish(std::uint64_t ticket, const std::optional<LogLine>& before, const BleState& snapshot,
                 const std::optional<LogLine>& after);
    bool current(std::int64_t g);
    void fail(std::int64_t g, const Error& err);
    void teardown();
    void teardownIfOwnedBy(std::int64_t g);

    Expected<Found> scan(std::int64_t g);
    void runAttempt(std::int64_t g);
    void connectionStep(std::int64_t g, const DeviceAddress& address, StepOutputs& out);
    void watch(std::int64_t g);
    void startTask(std::function<void(std::shared_ptr<LinkManager>)> task);

    LinkEvents& events;
    const std::vector<std::string> prefix;
    const LinkTiming timing;
    std::unique_ptr<Central> central;  // the adapter: opened by the worker, used by it and the search
    WorkerQueue cmds{16};
    std::thread worker;

    // connect, disconnect and write requests, carried out in arrival order on one thread.
    boost::asio::io_context requests;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> requestsWork{requests.get_executor()};
    std::thread requestThread;

    std::mutex mu;  // guards state, gen and the publication ticket
    BleState state;
    std::int64_t gen = 0;
    std::uint64_t nextTicket = 0;
    std::string startupError;  // why Bluetooth is unavailable; written once before ready

    // Snapshots reach the hub in the order they were taken; the turn is kept under its own
    // lock, never held while the hub is called.
    std::mutex publishing;
    std::condition_variable publishTurn;
    std::uint64_t published = 0;

    std::atomic<bool> cancel{false};
    std::atomic<bool> closed{false};  // close() was called: no new attempt starts

    std::mutex tasksLock;  // counts the procedure and watch tasks still running
    std::condition_variable tasksEnded;
    int runningTasks = 0;

    // Worker only.
    std::unique_ptr<Device> dev;
    bool hasDev = false;
    std::int64_t devGen = 0;  // the attempt that opened dev
    GattCharacteristic writeChar;
    bool hasWrite = false;
    std::uint32_t writeProps = 0;
};

}  // namespace ambla::ble
