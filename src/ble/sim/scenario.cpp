/*
 * Turns a JSON scenario into the setups the simulation runs on, or into one error that says where
 * the document went wrong. loadScenario reads the file, parseScenario checks the syntax, and
 * ScenarioReader walks the parsed tree from the root down to peripherals, services, belt and
 * faults. The reader's typed accessors record a problem in error_ and return an empty result, so
 * the nested readers may carry on with defaults and read discards what they built once it sees the
 * error. Services named by a transport are filled in from the transport table, as is the built-in
 * default scenario, which involves no JSON.
 */
#include "ble/sim/scenario.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <sstream>

#include "ble/transports.hpp"
#include "common/text.hpp"

namespace ambla::ble::sim {

namespace json = boost::json;

namespace {

constexpr std::string_view kBaseUuidTail = "-0000-1000-8000-00805f9b34fb";
constexpr std::uint32_t kDefaultWriteProperties = kPropWrite | kPropWriteWithoutResponse;

std::string lower(const std::string& text) {
    return lowerCaseAscii(text);
}

bool allHex(std::string_view text) {
    // An empty text passes, so callers check the length as well. The lambda takes unsigned char
    // because isxdigit is undefined for negative values.
    return std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c) != 0; });
}

const Transport* findTransportById(std::string_view id) {
    for (const auto& row : transportTable()) {
        // The result points into the table, so it relies on the rows staying in place after the
        // call.
        if (row.ID == id) return &row;
    }
    return nullptr;
}

const Transport* findTransportByService(const std::string& uuid) {
    for (const auto& row : transportTable()) {
        // Compared without regard to case, since readUuid keeps the case of a full-length UUID as
        // it was written.
        if (sameUuid(row.Service, uuid)) return &row;
    }
    return nullptr;
}

std::string transportIds() {
    std::string ids;
    for (const auto& row : transportTable()) {
        if (!ids.empty()) ids += ", ";
        ids += row.ID;
    }
    return ids;
}

std::optional<DeviceAddress> readAddress(std::string_view text) {
    // Six pairs of digits and five colons make 17 characters. Pair i starts at i * 3 and its colon
    // sits at i * 3 + 2, so pair 1 is at 3 and its colon at 5.
    if (text.size() != 17) return std::nullopt;
    DeviceAddress address;
    for (std::size_t i = 0; i < 6; ++i) {
        const auto pair = text.substr(i * 3, 2);
        // The last pair has no colon after it; without the i < 5 test the index would run past the
        // end.
        if (!allHex(pair) || (i < 5 && text[i * 3 + 2] != ':')) return std::nullopt;
        address.bytes[i] = static_cast<std::uint8_t>(std::stoul(std::string(pair), nullptr, 16));
    }
    return address;
}

// Scenario peripherals without an address get a static random one of their own.
DeviceAddress generatedAddress(std::size_t index) {
    // The last byte tells peripherals apart: index 0 gives 1, index 1 gives 2. It wraps, so index
    // 256 would repeat the address of index 0, and read reports that as a duplicate.
    return DeviceAddress{{0xD4, 0x3B, 0x5E, 0x10, 0x00, static_cast<std::uint8_t>(index + 1)}, true};
}

// Reads one JSON document into a scenario; the first problem ends the reading, with the
// place in the document where it was found.
class ScenarioReader {
public:
    // A reader serves a single document, because the recorded error is not reset between reads.
    explicit ScenarioReader(std::string origin) : origin_(std::move(origin)) {}

    Expected<Scenario> read(const json::value& document) {
        Scenario scenario;
        const auto* root = object(document, "le document");
        if (!root ||
            !onlyKeys(*root, "le document", {"adapterError", "scanError", "scanErrorAfterMs", "peripherals"})) {
            // error_ is set at this point: object and onlyKeys both record a problem before they
            // report failure.
            return *error_;
        }
        scenario.adapterError = optionalText(*root, "adapterError", "adapterError");
        scenario.scanError = optionalText(*root, "scanError", "scanError");
        if (auto after = integer(*root, "scanErrorAfterMs", "scanErrorAfterMs", 0, kDay)) {
            // If scanError was present with the wrong type, it is empty here too, but fail then
            // returns that earlier problem and not this one.
            if (!scenario.scanError) return fail("scanErrorAfterMs", "n'a de sens qu'avec « scanError »");
            scenario.scanErrorAfter = milliseconds(*after);
        }
        if (const auto* list = field(*root, "peripherals")) {
            const auto* items = array(*list, "peripherals");
            if (!items) return *error_;
            for (std::size_t i = 0; i < items->size(); ++i) {
                auto peripheral = readPeripheral((*items)[i], "peripherals[" + std::to_string(i) + "]", i);
                // Checked before the setup is used, because readPeripheral returns a partly filled
                // one after a problem.
                if (error_) return *error_;
                for (std::size_t j = 0; j < scenario.peripherals.size(); ++j) {
                    // Only the bytes are compared, so a public and a random address with the same
                    // bytes count as duplicates. Generated addresses take part in the comparison
                    // too.
                    if (scenario.peripherals[j].address.bytes == peripheral.address.bytes) {
                        return fail("peripherals[" + std::to_string(i) + "].address",
                                    "adresse déjà prise par peripherals[" + std::to_string(j) + "]");
                    }
                }
                scenario.peripherals.push_back(std::move(peripheral));
            }
        }
        // Catches problems in the top-level fields when the peripherals list is missing or empty.
        // Either of those is otherwise valid and gives a scenario without peripherals.
        if (error_) return *error_;
        return scenario;
    }

private:
    PeripheralSetup readPeripheral(const json::value& value, const std::string& path, std::size_t index) {
        PeripheralSetup setup;
        const auto* fields = object(value, path);
        if (!fields || !onlyKeys(*fields, path,
                                 {"name", "address", "addressType", "rssi", "rssiJitter", "advertisedServices",
                                  "advertiseAfterMs", "nameInScanResponse", "layout", "services", "belt", "faults"})) {
            return setup;
        }
        setup.name = optionalText(*fields, "name", path + ".name").value_or("");
        // Set first so that a missing address leaves a usable one. A written address replaces the
        // bytes alone: the random flag stays on until addressType says "public".
        setup.address = generatedAddress(index);
        if (auto text = optionalText(*fields, "address", path + ".address")) {
            if (auto address = readAddress(*text)) {
                setup.address.bytes = address->bytes;
            } else {
                fail(path + ".address", "adresse invalide « " + *text + " » (attendu AA:BB:CC:DD:EE:FF)");
            }
        }
        if (auto type = optionalText(*fields, "addressType", path + ".addressType")) {
            if (*type == "public" || *type == "random") {
                setup.address.random = *type == "random";
            } else {
                fail(path + ".addressType", "type d'adresse inconnu « " + *type + " » (public ou random)");
            }
        }
        // A missing value and a refused one both fall back to the default here; they differ in
        // that the refused one has set error_, which makes read drop the whole setup.
        setup.rssi = static_cast<std::int16_t>(integer(*fields, "rssi", path + ".rssi", -127, 20).value_or(setup.rssi));
        setup.rssiJitter = static_cast<int>(integer(*fields, "rssiJitter", path + ".rssiJitter", 0, 30).value_or(0));
        setup.advertiseAfter =
            milliseconds(integer(*fields, "advertiseAfterMs", path + ".advertiseAfterMs", 0, kDay).value_or(0));
        setup.nameInScanResponse = boolean(*fields, "nameInScanResponse", path + ".nameInScanResponse").value_or(false);

        const auto* layout = field(*fields, "layout");
        const auto* services = field(*fields, "services");
        // What counts is that the key is present, not what it holds. An empty services list
        // therefore gives a peripheral with no services, and the default layout applies when both
        // keys are missing.
        if (layout && services) {
            fail(path, "« layout » et « services » ne vont pas ensemble : choisir l'un des deux");
        } else if (services) {
            if (const auto* items = array(*services, path + ".services")) {
                // Stops at the first problem, as the services after it would be thrown away with
                // the rest.
                for (std::size_t i = 0; i < items->size() && !error_; ++i) {
                    setup.services.push_back(readService((*items)[i], path + ".services[" + std::to_string(i) + "]"));
                }
            }
        } else {
            const auto id = layout ? text(*layout, path + ".layout") : std::optional<std::string>("pitpat");
            if (id) {
                if (const auto* row = transportById(*id, path + ".layout")) {
                    setup.services.push_back(layoutService(*row));
                }
            }
        }

        // An explicit list replaces the default entirely, so an empty one advertises no service at
        // all. The default depends on carriesFrames, which is why the services have to be read
        // before this point.
        if (const auto* advertised = field(*fields, "advertisedServices")) {
            if (const auto* items = array(*advertised, path + ".advertisedServices")) {
                for (std::size_t i = 0; i < items->size() && !error_; ++i) {
                    if (auto uuid = uuidText((*items)[i], path + ".advertisedServices[" + std::to_string(i) + "]")) {
                        setup.advertisedServices.push_back(*uuid);
                    }
                }
            }
        } else {
            // A treadmill advertises the service it is driven through.
            for (const auto& service : setup.services) {
                if (service.carriesFrames) setup.advertisedServices.push_back(service.uuid);
            }
        }
        if (const auto* belt = field(*fields, "belt")) setup.belt = readBelt(*belt, path + ".belt");
        if (const auto* faults = field(*fields, "faults")) setup.faults = readFaults(*faults, path + ".faults");
        return setup;
    }

    ServiceSetup readService(const json::value& value, const std::string& path) {
        const auto* fields = object(value, path);
        if (!fields) return {};
        // The transport key decides which of two forms is read, and each form has its own set of
        // allowed keys. Writing "uuid" next to "transport" is therefore reported as an unknown
        // field.
        if (field(*fields, "transport")) {
            if (!onlyKeys(*fields, path, {"transport", "writeProperties", "notifyProperties"})) return {};
            // The key was found just above, so this second lookup needs no test.
            const auto id = text(fields->find("transport")->value(), path + ".transport");
            const auto* row = id ? transportById(*id, path + ".transport") : nullptr;
            if (!row) return {};
            // The scenario can override the property bits one by one, for example to try a
            // treadmill whose write characteristic differs from what its layout normally offers; a
            // missing override keeps the layout's own bits.
            const auto write = properties(*fields, "writeProperties", path).value_or(layoutWriteProperties(*row));
            const auto notify = properties(*fields, "notifyProperties", path).value_or(kPropNotify);
            return transportService(*row, write, notify);
        }
        if (!onlyKeys(*fields, path, {"uuid", "characteristics", "enveloped"})) return {};
        ServiceSetup service;
        const auto* uuid = field(*fields, "uuid");
        if (!uuid) {
            fail(path, "« uuid » ou « transport » manquant");
            return {};
        }
        service.uuid = uuidText(*uuid, path + ".uuid").value_or("");
        // A UUID that belongs to a known transport makes the service carry frames even though it
        // was described by hand, and the table supplies the enveloping.
        if (const auto* row = findTransportByService(service.uuid)) {
            service.carriesFrames = true;
            service.enveloped = row->Enveloped;
        }
        // Comes after the table lookup so that the scenario has the last word: "enveloped": false
        // on an enveloped transport's UUID makes that service bare.
        service.enveloped = boolean(*fields, "enveloped", path + ".enveloped").value_or(service.enveloped);
        if (const auto* list = field(*fields, "characteristics")) {
            if (const auto* items = array(*list, path + ".characteristics")) {
                for (std::size_t i = 0; i < items->size() && !error_; ++i) {
                    const auto itemPath = path + ".characteristics[" + std::to_string(i) + "]";
                    const auto* characteristic = object((*items)[i], itemPath);
                    // Leaving the loop is enough, because the failing call has recorded its
                    // problem and read will stop on it.
                    if (!characteristic || !onlyKeys(*characteristic, itemPath, {"uuid", "properties"})) break;
                    const auto* characteristicUuid = field(*characteristic, "uuid");
                    if (!characteristicUuid) {
                        fail(itemPath, "« uuid » manquant");
                        break;
                    }
                    CharacteristicSetup setup;
                    setup.uuid = uuidText(*characteristicUuid, itemPath + ".uuid").value_or("");
                    // Without the properties field a characteristic offers no property bits.
                    setup.properties = properties(*characteristic, "properties", itemPath).value_or(0);
                    // Kept in the order of the document, whereas transportService sorts its pair
                    // by UUID.
                    service.characteristics.push_back(std::move(setup));
                }
            }
        }
        return service;
    }

    BeltSettings readBelt(const json::value& value, const std::string& path) {
        BeltSettings belt;
        const auto* fields = object(value, path);
        if (!fields ||
            !onlyKeys(*fields, path, {"maxSpeedKmh", "minSpeedKmh", "firmware", "statusLength", "imperialDisplay"})) {
            return belt;
        }
        if (auto kmh = number(*fields, "maxSpeedKmh", path + ".maxSpeedKmh", 0.1, 65.0)) {
            // Kilometres per hour become metres per hour. Rounding matters because 1.005 * 1000
            // comes out just under 1005 in a double and a plain cast would give 1004. The upper
            // limit of 65.0 gives 65000, which still fits in 16 bits.
            belt.maxSpeed = static_cast<std::uint16_t>(std::lround(*kmh * 1000));
        }
        if (auto kmh = number(*fields, "minSpeedKmh", path + ".minSpeedKmh", 0.0, 65.0)) {
            belt.minSpeed = static_cast<std::uint16_t>(std::lround(*kmh * 1000));
        }
        belt.firmware =
            static_cast<std::uint8_t>(integer(*fields, "firmware", path + ".firmware", 0, 255).value_or(belt.firmware));
        // The bounds match the range buildStatusFrame clamps to, so that function leaves an
        // accepted length as it is.
        belt.statusLength = static_cast<std::size_t>(integer(*fields, "statusLength", path + ".statusLength", 31, 255)
                                                         .value_or(static_cast<std::int64_t>(belt.statusLength)));
        belt.imperialDisplay = boolean(*fields, "imperialDisplay", path + ".imperialDisplay").value_or(false);
        return belt;
    }

    Faults readFaults(const json::value& value, const std::string& path) {
        Faults faults;
        const auto* fields = object(value, path);
        if (!fields || !onlyKeys(*fields, path,
                                 {"connectError", "connectNeverAnswers", "connectDelayMs", "serviceDiscoveryError",
                                  "characteristicDiscoveryError", "subscribeError", "writeError", "writeDelayMs",
                                  "linkLostAfterMs", "switchOffAfterMs"})) {
            return faults;
        }
        faults.connectError = optionalText(*fields, "connectError", path + ".connectError");
        faults.connectNeverAnswers =
            boolean(*fields, "connectNeverAnswers", path + ".connectNeverAnswers").value_or(false);
        faults.connectDelay =
            milliseconds(integer(*fields, "connectDelayMs", path + ".connectDelayMs", 0, kDay).value_or(0));
        faults.serviceDiscoveryError = optionalText(*fields, "serviceDiscoveryError", path + ".serviceDiscoveryError");
        // This fault takes an object because it strikes one service: the UUID says which, the
        // error says what is reported.
        if (const auto* failing = field(*fields, "characteristicDiscoveryError")) {
            const auto failingPath = path + ".characteristicDiscoveryError";
            const auto* parts = object(*failing, failingPath);
            if (parts && onlyKeys(*parts, failingPath, {"service", "error"})) {
                const auto* service = field(*parts, "service");
                faults.characteristicDiscoveryError = optionalText(*parts, "error", failingPath + ".error");
                // An error of the wrong type also ends up here, but its own message was recorded
                // first and is the one kept.
                if (!service || !faults.characteristicDiscoveryError) {
                    fail(failingPath, "« service » et « error » sont requis");
                } else {
                    faults.characteristicDiscoveryService = uuidText(*service, failingPath + ".service").value_or("");
                }
            }
        }
        faults.subscribeError = optionalText(*fields, "subscribeError", path + ".subscribeError");
        faults.writeError = optionalText(*fields, "writeError", path + ".writeError");
        faults.writeDelay =
            milliseconds(integer(*fields, "writeDelayMs", path + ".writeDelayMs", 0, 10'000).value_or(0));
        // Tested for presence, not for value: 0 is accepted and makes the link lost from the
        // moment it connects, while a missing field leaves it without a loss time.
        if (auto after = integer(*fields, "linkLostAfterMs", path + ".linkLostAfterMs", 0, kDay)) {
            faults.linkLostAfter = milliseconds(*after);
        }
        if (auto after = integer(*fields, "switchOffAfterMs", path + ".switchOffAfterMs", 0, kDay)) {
            faults.switchOffAfter = milliseconds(*after);
        }
        return faults;
    }

    // ---- typed access, each recording the first problem --------------------------------

    static constexpr std::int64_t kDay = 86'400'000;

    // Keeps the first problem and ignores later ones, which are often mere consequences of it. The
    // kept error is returned so that read can pass it straight on; the nested readers ignore the
    // result and rely on error_.
    Error fail(const std::string& path, const std::string& problem) {
        if (!error_) error_ = Error{"scénario de simulation « " + origin_ + " » : " + path + " : " + problem};
        return *error_;
    }

    // An explicit JSON null counts as present, so "name": null is reported as a wrong type and not
    // treated as missing. The pointer stays valid as long as the document does.
    static const json::value* field(const json::object& fields, std::string_view key) {
        const auto found = fields.find(key);
        return found == fields.end() ? nullptr : &found->value();
    }

    // A null result means that the problem has been recorded, so callers can return at once
    // without a message of their own.
    const json::object* object(const json::value& value, const std::string& path) {
        if (const auto* fields = value.if_object()) return fields;
        fail(path, "doit être un objet");
        return nullptr;
    }

    const json::array* array(const json::value& value, const std::string& path) {
        if (const auto* items = value.if_array()) return items;
        fail(path, "doit être une liste");
        return nullptr;
    }

    // Refusing unknown keys turns a misspelt one such as "rsi" into an error, where it would
    // otherwise leave the default in place unnoticed.
    bool onlyKeys(const json::object& fields, const std::string& path, std::initializer_list<std::string_view> known) {
        for (const auto& entry : fields) {
            if (std::find(known.begin(), known.end(), entry.key()) == known.end()) {
                fail(path, "champ inconnu « " + std::string(entry.key()) + " »");
                return false;
            }
        }
        return true;
    }

    std::optional<std::string> text(const json::value& value, const std::string& path) {
        if (const auto* string = value.if_string()) return std::string(*string);
        fail(path, "doit être un texte");
        return std::nullopt;
    }

    // An empty result has two meanings, field missing or wrong type, and error_ is what tells them
    // apart. The boolean, integer and number readers follow the same rule.
    std::optional<std::string> optionalText(const json::object& fields, std::string_view key, const std::string& path) {
        const auto* value = field(fields, key);
        return value ? text(*value, path) : std::nullopt;
    }

    std::optional<bool> boolean(const json::object& fields, std::string_view key, const std::string& path) {
        const auto* value = field(fields, key);
        if (!value) return std::nullopt;
        if (const auto* flag = value->if_bool()) return *flag;
        fail(path, "doit être vrai ou faux");
        return std::nullopt;
    }

    std::optional<std::int64_t> integer(const json::object& fields, std::string_view key, const std::string& path,
                                        std::int64_t lowest, std::int64_t highest) {
        const auto* value = field(fields, key);
        if (!value) return std::nullopt;
        std::optional<std::int64_t> read;
        // Boost.JSON stores a number with a fraction or an exponent as a double, so 5.0 and 1e3
        // are refused as non-integers.
        if (const auto* signedValue = value->if_int64()) read = *signedValue;
        // Covers the separate unsigned type; a value too large for int64 leaves `read` empty and
        // gets the same message as a non-integer.
        if (const auto* unsignedValue = value->if_uint64(); unsignedValue && *unsignedValue <= INT64_MAX) {
            read = static_cast<std::int64_t>(*unsignedValue);
        }
        if (!read) {
            fail(path, "doit être un entier");
            return std::nullopt;
        }
        // Both limits are themselves accepted.
        if (*read < lowest || *read > highest) {
            fail(path, "hors limites (" + std::to_string(lowest) + " à " + std::to_string(highest) + ")");
            return std::nullopt;
        }
        return read;
    }

    std::optional<double> number(const json::object& fields, std::string_view key, const std::string& path,
                                 double lowest, double highest) {
        const auto* value = field(fields, key);
        if (!value) return std::nullopt;
        // Accepts integers as well as doubles, so a speed may be written 6 or 6.0.
        if (!value->is_number()) {
            fail(path, "doit être un nombre");
            return std::nullopt;
        }
        const double read = value->to_number<double>();
        if (read < lowest || read > highest) {
            // A stream prints the limits in short form, 0.1 and 65, where std::to_string would
            // give 0.100000 and 65.000000.
            std::ostringstream limits;
            limits << "hors limites (" << lowest << " à " << highest << ")";
            fail(path, limits.str());
            return std::nullopt;
        }
        return read;
    }

    // Property bits as a number, or as hexadecimal text such as "0x0C".
    std::optional<std::uint32_t> properties(const json::object& fields, std::string_view key, const std::string& path) {
        const auto* value = field(fields, key);
        if (!value) return std::nullopt;
        // Unlike the other accessors, this one takes the path of the enclosing object and adds the
        // key itself.
        const auto fullPath = path + "." + std::string(key);
        if (const auto* string = value->if_string()) {
            const std::string_view digits = *string;
            // One or two digits after the prefix keep the value within a byte, the same range the
            // numeric form allows. "0x0C" gives 12, while "0C" and "0x00C" are refused.
            if (digits.size() > 2 && digits.size() <= 4 &&
                (digits.substr(0, 2) == "0x" || digits.substr(0, 2) == "0X") && allHex(digits.substr(2))) {
                return static_cast<std::uint32_t>(std::stoul(std::string(digits.substr(2)), nullptr, 16));
            }
            fail(fullPath,
                 "bits de propriétés invalides « " + std::string(digits) + " » (nombre ou texte tel que \"0x0C\")");
            return std::nullopt;
        }
        if (auto bits = integer(fields, key, fullPath, 0, 255)) return static_cast<std::uint32_t>(*bits);
        return std::nullopt;
    }

    std::optional<std::string> uuidText(const json::value& value, const std::string& path) {
        const auto written = text(value, path);
        if (!written) return std::nullopt;
        // Short forms come back expanded, so the setups hold full-length UUIDs whichever way they
        // were written.
        if (auto uuid = readUuid(*written)) return uuid;
        fail(path, "UUID invalide « " + *written + " »");
        return std::nullopt;
    }

    const Transport* transportById(const std::string& id, const std::string& path) {
        if (const auto* row = findTransportById(id)) return row;
        // The message lists the accepted ids, which come from the table and so follow any row
        // added to it.
        fail(path, "transport inconnu « " + id + " » (" + transportIds() + ")");
        return nullptr;
    }

    std::string origin_;
    // Set by the first failure and not cleared afterwards; the loops and read test it to know when
    // to stop.
    std::optional<Error> error_;
};

// Line and column of a byte offset, for a parse error a person can find in an editor.
std::pair<std::size_t, std::size_t> lineAndColumn(std::string_view text, std::size_t offset) {
    std::size_t line = 1, column = 1;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return {line, column};
}

}  // namespace

Scenario defaultScenario() {
    PeripheralSetup treadmill;
    treadmill.name = "PITPAT-T01";
    // A static random address, as such treadmills use; it stays the same across power cycles.
    treadmill.address = DeviceAddress{{0xF4, 0x7A, 0x1C, 0x3E, 0x92, 0x5B}, true};
    treadmill.rssi = -58;
    treadmill.rssiJitter = 3;
    // Takes the first row of the table, which must therefore not be empty; reordering the rows
    // changes the default treadmill.
    const auto& pitpat = transportTable().front();
    treadmill.services.push_back(layoutService(pitpat));
    // Stated here because the rule that advertises frame-carrying services belongs to the JSON
    // reader, which this scenario does not pass through.
    treadmill.advertisedServices.push_back(pitpat.Service);
    Scenario scenario;
    scenario.peripherals.push_back(std::move(treadmill));
    return scenario;
}

std::uint32_t layoutWriteProperties(const Transport& row) {
    // The 1910 variant only takes writes with response.
    return row.ID == "v1910" ? kPropWrite : kDefaultWriteProperties;
}

ServiceSetup layoutService(const Transport& row) {
    return transportService(row, layoutWriteProperties(row), kPropNotify);
}

ServiceSetup transportService(const Transport& row, std::uint32_t writeProperties, std::uint32_t notifyProperties) {
    ServiceSetup service;
    service.uuid = row.Service;
    service.carriesFrames = true;
    service.enveloped = row.Enveloped;
    // Handles follow the UUIDs, so Deerrun lists its notify characteristic first.
    service.characteristics = {{row.WriteUUID, writeProperties}, {row.NotifyUUID, notifyProperties}};
    // The order comes from comparing the UUIDs as text, not from the write-then-notify order of
    // the line above.
    std::sort(service.characteristics.begin(), service.characteristics.end(),
              [](const auto& a, const auto& b) { return a.uuid < b.uuid; });
    return service;
}

std::optional<std::string> readUuid(std::string_view text) {
    // A short form is padded to eight digits, put in lower case and completed with the Bluetooth
    // base UUID: "180A" becomes 0000180a-0000-1000-8000-00805f9b34fb. An empty text has neither
    // length and is refused further down.
    if ((text.size() == 4 || text.size() == 8) && allHex(text)) {
        return lower(std::string(8 - text.size(), '0') + std::string(text)) + std::string(kBaseUuidTail);
    }
    // A full UUID has 32 digits and four dashes, and both are checked by position. Braces or a
    // missing dash change the length or the pattern and are refused.
    if (text.size() != 36) return std::nullopt;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : std::isxdigit(static_cast<unsigned char>(text[i])) == 0) return std::nullopt;
    }
    // Returned in its original case, so UUIDs have to be compared through sameUuid and not with
    // ==.
    return std::string(text);
}

bool sameUuid(std::string_view a, std::string_view b) {
    return equalFoldAscii(a, b);
}

Expected<Scenario> parseScenario(std::string_view text, const std::string& origin) {
    json::stream_parser parser;
    boost::system::error_code failure;
    const std::size_t consumed = parser.write(text.data(), text.size(), failure);
    // Needed to notice a document that stops halfway: what was written so far may be valid, and
    // finish is what reports the missing end. The position given is then the end of the text.
    if (!failure) parser.finish(failure);
    if (failure) {
        const auto [line, column] = lineAndColumn(text, consumed);
        return Error{"scénario de simulation « " + origin + " » : JSON invalide ligne " + std::to_string(line) +
                     ", colonne " + std::to_string(column) + " (" + failure.message() + ")"};
    }
    // Reached once the parser holds a complete document, as release requires. The tree is a
    // temporary that lasts until read returns, and the scenario keeps copies of its texts.
    return ScenarioReader(origin).read(parser.release());
}

Expected<Scenario> loadScenario(const std::string& path) {
    // Binary mode leaves line endings untranslated, so the offsets in a parse error match the
    // bytes of the file.
    std::ifstream file(path, std::ios::binary);
    if (!file) return Error{"scénario de simulation « " + path + " » illisible : fichier introuvable ou interdit"};
    std::ostringstream content;
    content << file.rdbuf();
    if (file.bad()) return Error{"scénario de simulation « " + path + " » illisible : erreur de lecture"};
    return parseScenario(content.str(), path);
}

}  // namespace ambla::ble::sim
