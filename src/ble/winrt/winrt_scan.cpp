/*
 * Runs one advertisement search on the calling thread, fed by the watcher's callbacks through a
 * locked queue. scanAdvertisements subscribes both handlers before it starts the watcher, then
 * loops: ScanFeed hands over whatever has gathered, describe turns each report into an
 * Advertisement, and the caller's handler receives it with no lock held. The feed is shared
 * between the callbacks and the loop; what each address has told so far belongs to the loop alone
 * and needs no lock. A stop request gives ok, an end the caller did not ask for gives a failure.
 */
#include "ble/winrt/winrt_scan.hpp"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ble/winrt/winrt_text.hpp"

namespace ambla::ble::winrt {

namespace {

using Clock = std::chrono::steady_clock;
using WatcherReceivedArgs = IBluetoothLEAdvertisementReceivedEventArgs;
using WatcherStoppedArgs = IBluetoothLEAdvertisementWatcherStoppedEventArgs;

// What the watcher's callbacks hand to the scanning thread.
class ScanFeed {
public:
    void push(WatcherReceivedArgs* args) {
        {
            std::lock_guard guard(lock_);
            // A burst the scanning thread cannot follow loses its oldest reports, never memory.
            if (queue_.size() >= 256) queue_.pop_front();
            queue_.push_back(Ref<WatcherReceivedArgs>::share(args));
        }
        changed_.notify_all();
    }
    // Held as an optional, so that a stop carrying Success still counts as an end. It is never
    // cleared: each later wait reports it again.
    void markStopped(BluetoothError error) {
        {
            std::lock_guard guard(lock_);
            stopped_ = error;
        }
        changed_.notify_all();
    }
    void wake() { changed_.notify_all(); }

    // Waits for reports, the watcher's stop, or the caller's stop request.
    std::deque<Ref<WatcherReceivedArgs>> wait(const std::stop_token& stop, std::optional<BluetoothError>& stopped) {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return !queue_.empty() || stopped_ || stop.stop_requested(); });
        stopped = stopped_;
        // Takes the whole batch at once, so the callbacks can queue again while it is described.
        // The batch is empty when only a stop or an end woke the wait.
        return std::exchange(queue_, {});
    }
    bool waitStopped(Clock::time_point deadline) {
        std::unique_lock guard(lock_);
        return changed_.wait_until(guard, deadline, [&] { return stopped_.has_value(); });
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<Ref<WatcherReceivedArgs>> queue_;
    std::optional<BluetoothError> stopped_;
};

// Names often come only in scan responses, services only in advertisements: what one address
// told is merged into every later report of it.
struct Heard {
    std::string name;
    std::vector<std::string> uuids;
};

// Updates what is known of the report's address, then returns the merged picture. Address and
// signal strength start at zero because the results of their getters are not checked.
Advertisement describe(WatcherReceivedArgs* args, std::map<std::uint64_t, Heard>& heard) {
    Advertisement out;
    UINT64 address = 0;
    args->get_BluetoothAddress(&address);
    INT16 rssi = 0;
    args->get_RawSignalStrengthInDBm(&rssi);
    out.rssi = rssi;

    bool random = false;
    // Windows 10 2004 and later tell the address type; before, the address is taken as public.
    if (auto args2 = Ref<WatcherReceivedArgs>::share(args).as<IBluetoothLEAdvertisementReceivedEventArgs2>()) {
        BluetoothAddressType type = BluetoothAddressType::Public;
        if (SUCCEEDED(args2->get_BluetoothAddressType(&type))) random = type == BluetoothAddressType::Random;
    }
    out.address = deviceAddress(address, random);

    // The first report of an address creates an empty entry, which stays for the whole search. The
    // key is the address value alone, without its random or public type.
    Heard& known = heard[address];
    Ref<IBluetoothLEAdvertisement> advertisement;
    if (SUCCEEDED(args->get_Advertisement(advertisement.put())) && advertisement) {
        HString name;
        if (SUCCEEDED(advertisement->get_LocalName(name.put()))) {
            std::string text = name.utf8();
            // A report without a name keeps the one heard earlier; a different non-empty name
            // replaces it.
            if (!text.empty()) known.name = std::move(text);
        }
        Ref<IVector<GUID>> uuids;
        UINT32 count = 0;
        if (SUCCEEDED(advertisement->get_ServiceUuids(uuids.put())) && uuids && SUCCEEDED(uuids->get_Size(&count))) {
            for (UINT32 i = 0; i < count; ++i) {
                GUID uuid{};
                if (FAILED(uuids->GetAt(i, &uuid))) continue;
                std::string text = uuidText(uuid);
                bool present = false;
                // Keeps each service once, in the order first heard: with A known, a report
                // listing B then A leaves A, B.
                for (const auto& u : known.uuids) present = present || u == text;
                if (!present) known.uuids.push_back(std::move(text));
            }
        }
    }
    out.localName = known.name;
    out.serviceUuids = known.uuids;
    return out;
}

}  // namespace

// onResult runs on this thread between two waits, so a slow handler lets the feed fill up and lose
// its oldest reports. The factory must not be null.
Status scanAdvertisements(IActivationFactory* watcherFactory, const ScanHandler& onResult, std::stop_token stop,
                          std::chrono::milliseconds watcherStopWait) {
    if (stop.stop_requested()) return ok();
    // Declared before the runtime references below, so that it is destroyed after them.
    MultithreadedApartment apartment;
    if (FAILED(apartment.result()))
        return describedFailure("initialisation de Windows Runtime", apartment.result());

    Ref<IInspectable> instance;
    HRESULT hr = watcherFactory->ActivateInstance(instance.put());
    if (FAILED(hr)) return describedFailure("création de l'observateur d'annonces", hr);
    auto watcher = instance.as<IBluetoothLEAdvertisementWatcher>(&hr);
    if (!watcher) return describedFailure("création de l'observateur d'annonces", hr);
    // Active scanning asks for scan responses, where treadmills put their names.
    hr = watcher->put_ScanningMode(BluetoothLEScanningMode::Active);
    if (FAILED(hr)) return describedFailure("recherche active", hr);

    // Each handler keeps its own share of the feed, so a callback still running when this function
    // returns has a live object to write to.
    auto feed = std::make_shared<ScanFeed>();
    auto received = makeHandler<IBluetoothLEAdvertisementWatcher*, WatcherReceivedArgs*>(
        [feed](IBluetoothLEAdvertisementWatcher*, WatcherReceivedArgs* args) {
            if (args) feed->push(args);
        });
    auto stopped = makeHandler<IBluetoothLEAdvertisementWatcher*, WatcherStoppedArgs*>(
        [feed](IBluetoothLEAdvertisementWatcher*, WatcherStoppedArgs* args) {
            BluetoothError error = BluetoothError::Success;
            if (args) args->get_Error(&error);
            feed->markStopped(error);
        });
    EventToken receivedToken, stoppedToken;
    hr = watcher->add_Received(received.get(), &receivedToken);
    if (FAILED(hr)) return describedFailure("abonnement aux annonces", hr);
    hr = watcher->add_Stopped(stopped.get(), &stoppedToken);
    if (FAILED(hr)) {
        // Received is already subscribed at this point and has to be undone before leaving.
        watcher->remove_Received(receivedToken);
        return describedFailure("abonnement aux annonces", hr);
    }

    Status result = ok();
    // With the radio off, Start itself fails rather than raising Stopped.
    hr = watcher->Start();
    if (FAILED(hr)) {
        result = describedFailure("démarrage de la recherche", hr);
    } else {
        std::stop_callback wake(stop, [feed] { feed->wake(); });
        std::map<std::uint64_t, Heard> heard;
        for (;;) {
            std::optional<BluetoothError> ended;
            auto reports = feed->wait(stop, ended);
            // The batch is delivered before the stop is looked at, so reports taken together with
            // a stop request still reach the caller.
            for (auto& report : reports) onResult(describe(report.get(), heard));
            // Tested before the watcher's own end: when both have happened, the caller's request
            // wins and the result stays ok.
            if (stop.stop_requested()) {
                watcher->Stop();
                // Stop only begins the shutdown; this waits for Stopped, or gives up at the
                // deadline with the same result. Reports queued meanwhile are not described.
                feed->waitStopped(Clock::now() + watcherStopWait);
                break;
            }
            if (ended) {
                // An unrequested end is a failure even when its code is Success.
                result = failure(bluetoothErrorText(*ended));
                break;
            }
        }
    }
    // Reached after a failed Start as well, since both subscriptions were made before it.
    watcher->remove_Received(receivedToken);
    watcher->remove_Stopped(stoppedToken);
    return result;
}

}  // namespace ambla::ble::winrt
