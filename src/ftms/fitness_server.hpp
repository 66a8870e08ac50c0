// The bridge as a fitness machine (FTMS 0x1826), a running speed sensor (RSC 0x1814) and its
// device information (0x180A) for training apps and watches: a GATT application and an LE
// advertisement on a BlueZ adapter, there only while a treadmill is connected. The control
// point's orders go to the belt through the same link queue as the pages' writes.
// Created by the entry (-ftms on); follows the walk keeper; Linux only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ble/link.hpp"
#include "common/expected.hpp"
#include "walks/observer.hpp"

namespace ambla::ftms {

struct ServerSettings {
    std::string adapter;   // "hci1"; empty: the first adapter that can serve GATT and advertise
    bool verbose = false;  // apps coming and going go to the log
};

// What the server tells the rest of the bridge; called on its own thread, under no lock.
struct ServerEvents {
    std::function<void(std::string_view line)> log;
    // An app took control of the belt (driving) or gave it back (its name may be empty).
    std::function<void(std::string_view app, bool driving)> driver;
};

// The name apps see: "Ambla " and the treadmill's.
std::string advertisedName(std::string_view treadmill);

class FitnessServer final : public walks::WalkObserver {
public:
    // Opens its own system bus connection and chooses the adapter; the error says, in French,
    // why apps will not see the treadmill (no bus, no adapter, one that cannot advertise).
    static Expected<std::unique_ptr<FitnessServer>> open(ServerSettings settings, ServerEvents events);
    ~FitnessServer() override;
    FitnessServer(const FitnessServer&) = delete;
    FitnessServer& operator=(const FitnessServer&) = delete;

    // Before the keeper starts: where the control point's orders go (the walk keeper, which
    // passes them to the link as it does the pages' writes).
    void attach(ble::LinkControl& belt);
    // "hci0"; empty while bluetoothd has not answered yet (the log tells the outcome then).
    const std::string& adapterName() const;
    // Withdraws the advertisement and the services, lets the apps go and joins the server's
    // thread; bounded by the calls to bluetoothd (2 s each). Idempotent.
    void close();

    // WalkObserver, on the keeper's thread: handed to the server's own thread.
    void statusRead(const walks::BeltReading& reading) override;
    void linkChanged(const ble::BleState& state) override;
    void walkChanged(const std::optional<walks::LiveWalk>& walk) override;

    struct Impl;

private:
    FitnessServer(std::unique_ptr<Impl> impl, std::string adapterName);
    std::unique_ptr<Impl> impl_;
    std::string adapterName_;
};

}  // namespace ambla::ftms
