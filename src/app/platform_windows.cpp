// Windows: the console is switched to UTF-8 and to escape sequences, the terminal test asks
// the console for its mode, interfaces come from GetAdaptersAddresses.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <bcrypt.h>

#include <fcntl.h>
#include <io.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "app/platform.hpp"

namespace ambla::app {

namespace {

// Text goes out byte for byte, as on other systems: a line feed stays one byte, and text-mode
// translation never cuts a UTF-8 sequence across two console writes.
void binaryStream(std::FILE* stream) {
    _setmode(_fileno(stream), _O_BINARY);
}

}  // namespace

void prepareConsole() {
    binaryStream(stdout);
    binaryStream(stderr);

    // Looked up by name in the system folder's kernel32.dll, never a copy beside the executable.
    using CodePageSetter = BOOL(WINAPI*)(UINT);
    if (HMODULE kernel = LoadLibraryExW(L"kernel32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        auto setInput =
            reinterpret_cast<CodePageSetter>(reinterpret_cast<void*>(GetProcAddress(kernel, "SetConsoleCP")));
        auto setOutput =
            reinterpret_cast<CodePageSetter>(reinterpret_cast<void*>(GetProcAddress(kernel, "SetConsoleOutputCP")));
        if (setInput) setInput(CP_UTF8);
        if (setOutput) setOutput(CP_UTF8);
    }

    // Only a real console has a mode; redirected output is left alone.
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    if (GetConsoleMode(out, &mode)) SetConsoleMode(out, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
}

bool isTerminal() {
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

void waitExit() {
    std::fputs("\nAppuie sur Entrée pour fermer.\n", stdout);
    std::fflush(stdout);
    // A console in line mode returns the read once Enter is pressed; a closed or empty input
    // returns at once.
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) return;
    char byte;
    DWORD read = 0;
    ReadFile(in, &byte, 1, &read, nullptr);
}

bool underServiceManager() {
    return false;  // a console program; Windows services are not supported
}

std::optional<std::filesystem::path> executablePath() {
    // GetModuleFileNameW truncates silently; grow until the whole path fits.
    std::vector<wchar_t> buffer(MAX_PATH);
    for (;;) {
        DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (length == 0) return std::nullopt;
        if (length < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), length));
        if (buffer.size() >= 32768) return std::nullopt;
        buffer.resize(buffer.size() * 2);
    }
}

// The C runtime turns the console's Ctrl+C into SIGINT and Ctrl+Break into SIGBREAK; closing the
// window, logging off and shutting down keep their default: the process ends at once.
std::vector<int> interruptSignals() {
    return {SIGINT, SIGBREAK};
}

void ignoreBrokenPipe() {}

const char* commandName() {
    return "ambla.exe";
}

const char* firewallLine() {
    return "  Si Windows demande l'accès au réseau, autorise-le (réseaux privés).";
}

std::optional<std::filesystem::path> configDirectory() {
    const wchar_t* appData = _wgetenv(L"APPDATA");
    if (!appData || !*appData) return std::nullopt;
    return std::filesystem::path(appData) / L"Ambla";
}

std::optional<std::filesystem::path> stateDirectory() {
    const wchar_t* local = _wgetenv(L"LOCALAPPDATA");
    if (local && *local) return std::filesystem::path(local) / L"Ambla";
    return configDirectory();
}

bool secureRandom(std::span<std::uint8_t> bytes) {
    return BCryptGenRandom(nullptr, bytes.data(), static_cast<ULONG>(bytes.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG) >=
           0;
}

Expected<FilePrivacy> keepFilePrivate(const std::filesystem::path& path) {
    // The profile's application data folder is the owner's alone; its inherited rights apply.
    std::error_code ec;
    return std::filesystem::exists(path, ec) ? FilePrivacy::private_ : FilePrivacy::missing;
}

std::string writePrivateFile(const std::filesystem::path& path, const std::string& text) {
    // The profile's application data folder is the owner's alone: its inherited rights apply.
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return ec.message();
    std::filesystem::path temporary = path;
    temporary += L".new";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) return "écriture impossible";
    }
    std::filesystem::rename(temporary, path, ec);
    return ec ? ec.message() : std::string();
}

std::optional<std::vector<NetworkInterface>> listInterfaces() {
    constexpr ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
    // The list can grow between the size query and the read: retry a few times.
    std::vector<unsigned char> buffer(16 * 1024);
    ULONG size = static_cast<ULONG>(buffer.size());
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        result = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()),
                                      &size);
    }
    if (result == ERROR_NO_DATA) return std::vector<NetworkInterface>{};
    if (result != NO_ERROR) return std::nullopt;

    std::vector<NetworkInterface> interfaces;
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter; adapter = adapter->Next) {
        NetworkInterface ni;
        ni.up = adapter->OperStatus == IfOperStatusUp;
        ni.loopback = adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
        ni.addresses.emplace();
        for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
            const sockaddr* address = unicast->Address.lpSockaddr;
            if (!address) continue;
            InterfaceAddress entry;
            // Every unicast address comes with its on-link prefix, that is its mask.
            entry.hasMask = true;
            if (address->sa_family == AF_INET) {
                const auto* in = reinterpret_cast<const sockaddr_in*>(address);
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
                entry.ip.assign(bytes, bytes + 4);
            } else if (address->sa_family == AF_INET6) {
                const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
                const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
                entry.ip.assign(bytes, bytes + 16);
            } else {
                continue;
            }
            ni.addresses->push_back(std::move(entry));
        }
        interfaces.push_back(std::move(ni));
    }
    return interfaces;
}

}  // namespace ambla::app
