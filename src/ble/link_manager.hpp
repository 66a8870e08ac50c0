// The link manager: sole owner of the Bluetooth link to one treadmill. Created once by the
// entry; driven by the WebSocket sessions (connect, disconnect, write) and read through info.
//
// Threads, all owned and joined here: the procedure thread runs every step and timer of an
// attempt (requests, search window, extra listening, stop request, link watch) and publishes
// every state; the worker runs the blocking backend calls from a queue of 16; the scan thread
// holds the platform scan, which blocks until stopped. Frames arrive on the platform's threads.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ble/central.hpp"
#include "ble/link.hpp"
#include "ble/worker_queue.hpp"

namespace ambla::ble {

// The search and the link watch run on these; tests shorten them, the product never does.
struct LinkTiming {
    std::chrono::milliseconds searchWindow{6000};
    std::chrono::milliseconds extraListening{1200};  // once a treadmill is heard: a stronger one may answer
    std::chrono::milliseconds scanEndWait{3000};     // for the platform scan to end once asked to stop
    std::chrono::milliseconds linkCheck{2000};
};

// Whether the bytes of a write are a command that must get through at once (stop, pause):
// those go ahead of the writes waiting and are never refused as busy. Given by the entry, which
// knows the treadmill's frames; the link does not read them.
using UrgentWrite = std::function<bool(std::span<const std::uint8_t>)>;

// Upper-cased, trimmed, non-empty pieces of a comma-separated list of name prefixes.
std::vector<std::string> parsePrefixes(std::string_view names);

class LinkManager final : public LinkControl {
public:
    // Returns once the worker has opened the adapter, so Available and Error are settled.
    static std::unique_ptr<LinkManager> create(LinkEvents& events, std::string_view names,
                                               std::unique_ptr<Central> central, LinkTiming timing = {},
                                               UrgentWrite urgent = {});
    // Closes, then frees. The product's manager lives until the process ends.
    ~LinkManager() override;

    BleState info() override;
    void connect(BusyAnswer busy = {}) override;
    void disconnect() override;
    void write(std::vector<std::uint8_t> bytes, std::function<void(Status)> done, WriteSender sender = 0) override;

    bool matches(std::string_view name, const Advertisement& result) const;

    // Ends the attempt without publishing, answers every queued write, releases the device and
    // joins every thread. A platform call in progress is waited for (its own time limit bounds it).
    void close();

private:
    struct Request {
        enum Kind { connect, disconnect } kind;
        BusyAnswer busy;  // a connect's, told when the link is busy
    };
    struct Found {
        DeviceAddress address;
        std::string name;
    };
    struct Search;
    struct Attempt;
    struct StepOutputs;
    // A log line that belongs to a state change and travels in the change's turn.
    struct LogLine {
        std::string_view level;
        std::string message;
    };

    LinkManager(LinkEvents& events, std::string_view names, std::unique_ptr<Central> central, LinkTiming timing,
                UrgentWrite urgent);

    // Requests, taken one at a time on the procedure thread in arrival order.
    void enqueue(Request request);
    void takeRequest();
    void startAttempt(const BusyAnswer& busy);
    void endAttempt();

    // The search (search.cpp), on the procedure thread but for runScan.
    void beginSearch(const std::shared_ptr<Attempt>& attempt);
    void runScan(std::shared_ptr<Search> search);  // the scan thread
    void onCandidateHeard(const std::shared_ptr<Search>& search);
    void stopListening(const std::shared_ptr<Attempt>& attempt);
    void onScanEnded(const std::shared_ptr<Search>& search, Status result);
    void finishSearch(const std::shared_ptr<Attempt>& attempt);

    // The connection and the link watch (connection.cpp).
    void startConnectionStep(const std::shared_ptr<Attempt>& attempt);
    StepOutputs connectionStep(std::int64_t generation, const DeviceAddress& address);  // worker
    void onConnectionStepDone(std::int64_t generation, const StepOutputs& out);
    void armLinkCheck(const std::shared_ptr<Attempt>& attempt);
    void onLinkChecked(std::int64_t generation, bool alive);

    // State, on the procedure thread: each change and its log lines reach the events in turn.
    void update(const std::function<void(BleState&)>& mutation, std::optional<LogLine> before,
                std::optional<LogLine> after);
    void fail(const std::shared_ptr<Attempt>& attempt, const Error& error);
    bool isCurrent(const std::shared_ptr<Attempt>& candidate) const { return candidate && candidate == attempt; }
    template <class Handler>
    void onProcedure(Handler handler);

    void release();   // queues the release of the device on the worker
    void teardown();  // worker only
    Status writeOnWorker(std::span<const std::uint8_t> bytes);

    LinkEvents& events;
    const std::vector<std::string> prefix;
    const LinkTiming timing;
    std::unique_ptr<Central> central;  // opened by the worker; used by it and the scan thread

    boost::asio::io_context procedure;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> procedureWork{procedure.get_executor()};
    std::thread procedureThread;

    // 16 ordinary writes wait at most, 4 of them from one sender; urgent ones have room for
    // every session the server can hold (each waits for its write before the next).
    WorkerQueue worker{WorkerQueue::Limits{16, 4, 1024}};
    const UrgentWrite urgent;
    std::thread workerThread;

    std::mutex requestsLock;  // connect and disconnect requests not yet taken
    std::deque<Request> requests;
    bool requestsScheduled = false;

    std::mutex mu;  // guards state: written on the procedure thread, read by info() anywhere
    BleState state;
    std::string startupError;  // why Bluetooth is unavailable; written once before create returns

    std::atomic<std::int64_t> generation{0};  // the current attempt's; read by the worker's steps
    std::atomic<bool> closing{false};
    std::atomic<bool> writable{false};       // the worker holds a write characteristic
    std::atomic<bool> releaseQueued{false};  // a release waits on the worker
    std::once_flag closedOnce;

    // Procedure thread only.
    std::shared_ptr<Attempt> attempt;  // the current one, from connect until it fails, is ended or loses its link
    std::shared_ptr<Search> scanning;  // the platform scan still running, current or abandoned
    std::thread scanThread;
    bool stepRunning = false;  // a connection step is on the worker (maybe an abandoned one)

    // Worker only.
    std::unique_ptr<Device> device;
    std::optional<GattCharacteristic> writeCharacteristic;
};

}  // namespace ambla::ble
