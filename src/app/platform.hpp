// What differs between operating systems at the entry: the console, the path of the running
// executable, the network interfaces and a few console texts. One implementation per OS.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/expected.hpp"

namespace ambla::app {

void prepareConsole();
bool isTerminal();
// Prints the prompt, then returns after one byte or the end of standard input.
void waitExit();
// True when a service manager started the bridge (systemd): nobody is there to press Enter,
// and a failure must show in the exit status so that the manager can restart it.
bool underServiceManager();
std::optional<std::filesystem::path> executablePath();

// The signal numbers that stand for the console interrupt: SIGINT and SIGTERM here, Ctrl+C
// (SIGINT) and Ctrl+Break (SIGBREAK) on a Windows console.
std::vector<int> interruptSignals();
// A browser that goes away must not end the process through a broken pipe, where pipes signal.
void ignoreBrokenPipe();

// "ambla" or "ambla.exe": in the port hint and as the download name.
const char* commandName();
// The firewall advice of the banner, or nullptr where there is none to give.
const char* firewallLine();

struct InterfaceAddress {
    std::vector<std::uint8_t> ip;  // 4 or 16 bytes
    bool hasMask = false;
};
struct NetworkInterface {
    bool up = false;
    bool loopback = false;
    std::optional<std::vector<InterfaceAddress>> addresses;  // nothing when listing them failed
};
// The person's own configuration folder for Ambla ($XDG_CONFIG_HOME/ambla or ~/.config/ambla;
// %APPDATA%\Ambla on Windows), or nothing when the environment names none.
std::optional<std::filesystem::path> configDirectory();
// The bridge's state folder, where the walks are kept: the service's own ($STATE_DIRECTORY,
// /var/lib/ambla), else $XDG_STATE_HOME/ambla or ~/.local/state/ambla (%LOCALAPPDATA%\Ambla on
// Windows), else the configuration folder.
std::optional<std::filesystem::path> stateDirectory();
// Fills `bytes` from the system's secure random source; false when it cannot.
bool secureRandom(std::span<std::uint8_t> bytes);
// Creates the folders of `path` and writes `text` to a new file that only the owner can read
// (and the folder only the owner can enter, where it is new); the error text, or empty.
std::string writePrivateFile(const std::filesystem::path& path, const std::string& text);

// How a file holding a secret was found: missing, already the owner's alone, or readable by
// others and now made owner-only. Someone else's file, or one whose rights cannot be narrowed,
// is an error (French text): a secret another account can read or replace is not used.
enum class FilePrivacy { missing, private_, madePrivate };
Expected<FilePrivacy> keepFilePrivate(const std::filesystem::path& path);

// The system's interfaces in its own order, or nothing when listing fails.
std::optional<std::vector<NetworkInterface>> listInterfaces();

}  // namespace ambla::app
