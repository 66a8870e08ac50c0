/*
 * Helpers over BlueZ's object tree: a path test, a French text for a failed call, and a listing of
 * GATT objects. The listing filters the tree by interface and parent, reads each object's
 * properties, and sorts the result by handle.
 */
#include "ble/bluez/bluez_objects.hpp"

#include <algorithm>
#include <cctype>
#include <tuple>
#include <utility>

#include "ble/bluez/bluez_text.hpp"
#include "common/text.hpp"

namespace ambla::ble::bluez {

namespace {

std::string lower(const std::string& text) {
    return lowerCaseAscii(text);
}

}  // namespace

// The slash test stops a sibling with a longer name from matching: under "/org/bluez/hci1", the
// path "/org/bluez/hci10/dev" has '0' at index 15, not '/'. The parent itself is not under itself.
bool isUnder(const std::string& path, const std::string& parent) {
    return path.size() > parent.size() + 1 && path.compare(0, parent.size(), parent) == 0 && path[parent.size()] == '/';
}

std::string describe(const sdbus::Error& error) {
    return describeError(error.getName(), error.getMessage());
}

std::vector<GattObject> gattObjects(const ManagedObjects& objects, const char* interface, const char* parentProperty,
                                    const std::string& parentPath) {
    std::vector<GattObject> found;
    for (const auto& [path, interfaces] : objects) {
        const auto it = interfaces.find(interface);
        if (it == interfaces.end()) continue;
        const auto parent = propertyValue<sdbus::ObjectPath>(it->second, parentProperty);
        // An object whose parent property is missing or not an object path is skipped, not treated
        // as a match.
        if (!parent || *parent != parentPath) continue;
        GattObject object;
        object.path = path;
        // Lower case gives UUIDs one spelling to compare; a missing one becomes an empty string.
        object.uuid = lower(propertyValue<std::string>(it->second, "UUID").value_or(""));
        object.properties = propertyBits(
            propertyValue<std::vector<std::string>>(it->second, "Flags").value_or(std::vector<std::string>{}));
        // The object path carries the attribute handle on every BlueZ version; the Handle
        // property only on recent ones.
        if (auto handle = handleFromPath(path)) {
            object.handle = *handle;
        } else {
            object.handle = propertyValue<std::uint16_t>(it->second, "Handle").value_or(0);
        }
        found.push_back(std::move(object));
    }
    std::sort(found.begin(), found.end(), [](const GattObject& a, const GattObject& b) {
        // The path breaks ties, so objects that all fell back to handle 0 still come out in a
        // fixed order.
        return std::tie(a.handle, a.path) < std::tie(b.handle, b.path);
    });
    return found;
}

}  // namespace ambla::ble::bluez
