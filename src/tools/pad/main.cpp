// ambla-pad: the simulated treadmill as a real Bluetooth LE peripheral through BlueZ, so that the
// bridge, the page's direct mode or a phone can be tried without a treadmill. One thread: a poll
// on the bus, the interrupt signals and the belt's one-second beat; ends on SIGINT or SIGTERM.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sdbus-c++/sdbus-c++.h>

#include "ble/bluez/bluez_objects.hpp"
#include "tools/pad/pad_options.hpp"
#include "tools/pad/treadmill_server.hpp"

namespace {

using namespace ambla;
using Clock = std::chrono::steady_clock;

constexpr auto kBeat = std::chrono::seconds(1);

void say(const std::string& line) {
    std::fprintf(stdout, "%s\n", line.c_str());
    // Flushed line by line because stdout is block-buffered when it goes to a pipe or a file,
    // which would hold messages back.
    std::fflush(stdout);
}

void complain(const std::string& line) {
    std::fprintf(stderr, "ambla-pad : %s\n", line.c_str());
    std::fflush(stderr);
}

// The adapter to serve on: the one named, or the first that can both serve GATT and advertise.
Expected<std::string> chooseAdapter(sdbus::IConnection& connection, const std::string& wanted) {
    ble::bluez::ManagedObjects objects;
    try {
        auto root = sdbus::createProxy(connection, ble::bluez::kBluez, "/");
        root->callMethod("GetManagedObjects").onInterface(ble::bluez::kObjectManager).storeResultsTo(objects);
    } catch (const sdbus::Error& error) {
        return Error{"bluetoothd ne répond pas : " + ble::bluez::describe(error)};
    }
    for (const auto& [path, interfaces] : objects) {
        const bool usable =
            interfaces.count("org.bluez.GattManager1") && interfaces.count("org.bluez.LEAdvertisingManager1");
        // The last element of the object path: "/org/bluez/hci0" gives "hci0", the form in which
        // an adapter is named in the options.
        const std::string name = std::string(path).substr(std::string(path).rfind('/') + 1);
        // BlueZ lists devices and other objects next to its adapters; those are passed over.
        if (!interfaces.count(ble::bluez::kAdapter)) continue;
        if (!wanted.empty() && name != wanted) continue;
        if (!usable) return Error{"l'adaptateur " + name + " ne sait pas annoncer de service GATT (est-il allumé ?)"};
        return std::string(path);
    }
    if (!wanted.empty()) return Error{"aucun adaptateur " + wanted + " : BlueZ ne le connaît pas"};
    return Error{"aucun adaptateur Bluetooth : BlueZ n'en signale aucun"};
}

// SIGINT and SIGTERM arrive as readable data on a descriptor, polled with the bus.
int interruptDescriptor() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    // The signals have to be blocked, or their default action would end the process before the
    // descriptor could report them.
    if (sigprocmask(SIG_BLOCK, &set, nullptr) != 0) return -1;
    return signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
}

}  // namespace

int main(int argc, char** argv) {
    const auto parsed = padtool::parsePadOptions(std::vector<std::string>(argv, argv + argc));
    if (!parsed.options) {
        // No options means there is nothing to serve: the parser's text goes to stdout on a zero
        // status and to stderr otherwise.
        std::fputs(parsed.output.c_str(), parsed.exitStatus == 0 ? stdout : stderr);
        return parsed.exitStatus;
    }
    const padtool::PadOptions& options = *parsed.options;

    // Set up before the bus and the server, so a Ctrl+C during start-up stays pending and is seen
    // at the loop's first poll.
    const int interrupts = interruptDescriptor();
    if (interrupts < 0) {
        complain("impossible d'attendre les signaux d'arrêt");
        return 1;
    }
    std::unique_ptr<sdbus::IConnection> connection;
    try {
        connection = sdbus::createSystemBusConnection();
    } catch (const sdbus::Error& error) {
        complain("le bus système D-Bus est injoignable (" + error.getMessage() + ")");
        return 1;
    }
    const auto adapterPath = chooseAdapter(*connection, options.adapter);
    if (!adapterPath) {
        complain(adapterPath.error().message);
        return 1;
    }
    const std::string adapterName = adapterPath->substr(adapterPath->rfind('/') + 1);

    // Declared after the connection and therefore destroyed before it; the power watch below,
    // whose callback uses the server, goes first of all.
    padtool::TreadmillServer server(*connection, *options.layout, options.name);
    // Empty while the program should run. A failed advertisement sets 1, an interrupt sets 0, and
    // either ends the loop.
    std::optional<int> exitStatus;
    // Serves the first advertisement and each later one, so a failure after a power cycle also
    // ends the program. It captures locals of main by reference and must not outlive them.
    auto advertised = [&](Status outcome) {
        if (outcome.failed()) {
            complain(outcome.error().message);
            exitStatus = 1;
            return;
        }
        say("ambla-pad : « " + options.name + " » (" + options.layout->Label + ") annonce sur " + adapterName +
            " — Ctrl+C pour arrêter");
    };
    server.start(*adapterPath, advertised);

    // A treadmill switched off and on again: bluetoothd dropped the advertisement with the power.
    auto powerWatch = connection->addMatch(
        "type='signal',sender='org.bluez',interface='org.freedesktop.DBus.Properties',member='PropertiesChanged',"
        "path='" + *adapterPath + "'",
        [&](sdbus::Message& message) {
            std::string interface;
            ble::bluez::Properties changed;
            std::vector<std::string> invalidated;
            // Extraction has to follow the order of the signal's arguments: interface name,
            // changed values, invalidated names.
            message >> interface >> changed >> invalidated;
            const auto powered = ble::bluez::propertyValue<bool>(changed, "Powered");
            // The signal carries only what changed, so Powered may be absent and is tested before
            // it is dereferenced. Switching off does nothing here; only a return to power with the
            // advertisement released starts a new one.
            if (interface == ble::bluez::kAdapter && powered && *powered && server.advertisementReleased()) {
                server.advertiseAgain(advertised);
            }
        });

    auto nextBeat = Clock::now() + kBeat;
    try {
        while (!exitStatus) {
            // Emptied before polling: messages already read into the bus library's queue no longer
            // make the descriptor readable, so they could wait there unseen. The bus callbacks run
            // from here, on this same thread.
            while (connection->processPendingRequest()) {}
            const auto now = Clock::now();
            if (now >= nextBeat) {
                server.tick(now);
                // Stepping from the planned time rather than from now keeps the beat from
                // drifting. After a long stall the missed beats are not all replayed: due at 10 s
                // but reached at 15 s, the next one is set to 15 s, then 16 s.
                nextBeat = std::max(nextBeat + kBeat, now);
                // Goes round again so the bus is drained and the exit status checked before any
                // wait.
                continue;
            }
            const auto pollData = connection->getEventLoopPollData();
            // Rounded up: with 0.4 ms left, a timeout cut down to 0 would make the loop spin until
            // the beat is due.
            const int untilBeat =
                static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(nextBeat - now).count());
            // Negative when the bus has no deadline of its own, and then the beat alone bounds the
            // wait. Otherwise the nearer one wins: 300 ms for the bus and 800 ms to the beat wait
            // 300 ms.
            const int busTimeout = pollData.getPollTimeout();
            pollfd fds[2] = {{pollData.fd, pollData.events, 0}, {interrupts, POLLIN, 0}};
            ::poll(fds, 2, busTimeout < 0 ? untilBeat : std::min(busTimeout, untilBeat));
            // The signal is left unread in the descriptor, since one is enough to leave the loop.
            if (fds[1].revents & POLLIN) exitStatus = 0;
        }
    } catch (const sdbus::Error& error) {
        // Returns without stopping the server, as the bus it would use has just failed.
        complain("le bus système a été perdu (" + error.getMessage() + ")");
        return 1;
    }
    // The loop ends normally only once a status is set, so the dereference is valid. The server is
    // stopped only after an interrupt, not after a failed advertisement.
    if (*exitStatus == 0) {
        server.stop();
        say("ambla-pad : arrêté");
    }
    ::close(interrupts);
    return *exitStatus;
}
