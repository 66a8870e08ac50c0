// Linux: the terminal test is isatty, the console needs no preparation, interfaces come
// from getifaddrs.
#include <fcntl.h>
#include <ifaddrs.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "app/platform.hpp"

namespace ambla::app {

void prepareConsole() {}

// Tests standard output, so redirecting the output to a file or a pipe gives false even when the
// keyboard is still attached.
bool isTerminal() {
    return ::isatty(STDOUT_FILENO) == 1;
}

void waitExit() {
    std::fputs("\nAppuie sur Entrée pour fermer.\n", stdout);
    std::fflush(stdout);
    char byte;
    // A terminal in its usual line mode holds the byte back until Enter is pressed; a closed input
    // returns at once.
    [[maybe_unused]] auto ignored = ::read(STDIN_FILENO, &byte, 1);
}

bool underServiceManager() {
    // systemd sets INVOCATION_ID for every unit it runs; a login session does not carry it on.
    const char* invocation = std::getenv("INVOCATION_ID");
    // A variable that is set but empty counts as absent.
    return invocation && *invocation;
}

std::optional<std::filesystem::path> executablePath() {
    std::error_code ec;
    // The overload with an error code reports a missing or unreadable /proc through ec instead of
    // throwing.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return path;
}

std::vector<int> interruptSignals() {
    // SIGTERM is what systemd sends by default to stop a service, so a stop takes the same path as
    // Ctrl+C.
    return {SIGINT, SIGTERM};
}

void ignoreBrokenPipe() {
    // With the signal ignored, writing to a closed socket fails with EPIPE, which the writer sees
    // as an ordinary error.
    std::signal(SIGPIPE, SIG_IGN);
}

const char* commandName() {
    return "ambla";
}

const char* firewallLine() {
    return nullptr;
}

std::optional<std::filesystem::path> configDirectory() {
    // An XDG path that is not absolute is to be ignored.
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // An empty variable fails the same test, since its first character is the terminator, and
    // falls through to HOME.
    if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / "ambla";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::filesystem::path(home) / ".config" / "ambla";
    return std::nullopt;
}

std::optional<std::filesystem::path> stateDirectory() {
    // systemd's StateDirectory= sets it; several folders are separated by colons.
    if (const char* given = std::getenv("STATE_DIRECTORY"); given && given[0] == '/') {
        // From "/var/lib/ambla:/srv/b", strcspn gives 14 and the first folder is kept. No "ambla"
        // is appended, unlike below: systemd already names the service's own folder.
        const std::string first(given, std::strcspn(given, ":"));
        return std::filesystem::path(first);
    }
    const char* xdg = std::getenv("XDG_STATE_HOME");
    if (xdg && xdg[0] == '/') return std::filesystem::path(xdg) / "ambla";
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::filesystem::path(home) / ".local" / "state" / "ambla";
    // Reached only when HOME is not absolute either, so XDG_CONFIG_HOME alone can still give a
    // folder here.
    return configDirectory();
}

// getrandom may give fewer bytes than asked or be interrupted by a signal, so the loop carries on
// from what is already filled. On false, the span may be partly filled and must not be used.
bool secureRandom(std::span<std::uint8_t> bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        filled += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes to a neighbouring ".new" file and renames it over the target, so the secret is never
// under its final name with wider rights or half written.
std::string writePrivateFile(const std::filesystem::path& path, const std::string& text) {
    // Each missing folder is created owner-only; an existing one is left as the person set it.
    std::filesystem::path folder;
    // Walks down from the root: for "/home/a/.config" it tries "/", "/home", "/home/a" and so on,
    // and EEXIST simply means that the level is already there.
    for (const auto& part : path.parent_path()) {
        folder /= part;
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::strerror(errno);
    }
    // A fresh file, never one that exists (a link planted there is not followed).
    std::filesystem::path temporary = path;
    temporary += ".new";
    ::unlink(temporary.c_str());
    // O_EXCL makes the open fail if something takes the name again after the unlink. The mode is
    // given at creation, so there is no moment when others could open the file.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::strerror(errno);
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // The text is taken before close and unlink, which may change errno.
            std::string error = std::strerror(errno);
            ::close(fd);
            ::unlink(temporary.c_str());
            return error;
        }
        written += static_cast<std::size_t>(n);
    }
    // The order matters: the data is flushed to disk before rename replaces the old file in one
    // step, so a reader finds either the old content or the whole new one.
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
        std::string error = std::strerror(errno);
        ::unlink(temporary.c_str());
        return error;
    }
    return {};
}

Expected<FilePrivacy> keepFilePrivate(const std::filesystem::path& path) {
    // Opened without following a link, then checked and narrowed through the same descriptor:
    // what is checked is what is read.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return FilePrivacy::missing;  // nothing there yet
        if (errno == ELOOP) return Error{path.string() + " est un lien symbolique : refusé"};
        return Error{path.string() + " : " + std::strerror(errno)};
    }
    struct stat info {};
    // The branches set an outcome instead of returning, so that the descriptor is closed on every
    // path. Ownership is tested before the rights, so only the account's own file is ever changed.
    Expected<FilePrivacy> outcome = FilePrivacy::private_;
    if (::fstat(fd, &info) != 0) {
        outcome = Error{path.string() + " : " + std::strerror(errno)};
    } else if (!S_ISREG(info.st_mode)) {
        outcome = Error{path.string() + " n'est pas un fichier ordinaire : refusé"};
    } else if (info.st_uid != ::geteuid()) {
        outcome = Error{path.string() + " appartient à un autre compte (uid " + std::to_string(info.st_uid) +
                        ") : refusé"};
    } else if ((info.st_mode & 077) != 0) {
        // Keeps the owner's bits and drops the rest: 0644 & 077 is 044, not zero, so the file
        // becomes 0644 & 0700, that is 0600.
        if (::fchmod(fd, info.st_mode & 0700) != 0)
            outcome = Error{path.string() + " : droits impossibles à restreindre : " + std::strerror(errno)};
        else
            outcome = FilePrivacy::madePrivate;
    }
    ::close(fd);
    return outcome;
}

std::optional<std::vector<NetworkInterface>> listInterfaces() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return std::nullopt;
    // getifaddrs gives one entry per address; group them by interface, in first-seen order.
    std::vector<NetworkInterface> interfaces;
    // Holds positions rather than pointers, because the vector may move its elements as it grows.
    // For entries lo, eth0, lo, the third finds position 0 again and adds no interface.
    std::map<std::string, std::size_t> indexByName;
    for (ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        std::string name = entry->ifa_name ? entry->ifa_name : "";
        auto [it, inserted] = indexByName.emplace(name, interfaces.size());
        if (inserted) {
            NetworkInterface ni;
            ni.up = (entry->ifa_flags & IFF_UP) != 0;
            ni.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
            // An engaged but empty list means "no address", which differs from the unset one that
            // stands for a failed listing.
            ni.addresses.emplace();
            interfaces.push_back(std::move(ni));
        }
        NetworkInterface& ni = interfaces[it->second];
        // Skipped only after the interface is recorded, so one without an address still appears in
        // the result.
        if (!entry->ifa_addr) continue;
        InterfaceAddress address;
        address.hasMask = entry->ifa_netmask != nullptr;
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in->sin_addr);
            address.ip.assign(bytes, bytes + 4);
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            const auto* bytes = reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr);
            address.ip.assign(bytes, bytes + 16);
        } else {
            continue;  // link-layer entries
        }
        ni.addresses->push_back(std::move(address));
    }
    ::freeifaddrs(list);
    return interfaces;
}

}  // namespace ambla::app
