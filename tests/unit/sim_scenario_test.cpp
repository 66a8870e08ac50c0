// Reading scenario files: what each field becomes, and the message a person gets for a file
// that cannot be used.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ble/backends.hpp"
#include "ble/sim/scenario.hpp"

namespace ambla::ble::sim {
namespace {

using ::testing::ElementsAre;

// AMBLA_SOURCE_DIR has to be defined as a string when this file is compiled; the example scenarios
// are read from the source tree it names.
const std::string kScenarios = std::string(AMBLA_SOURCE_DIR) + "/tests/scenarios";

// Parses a text that the test expects to be valid. error() is only evaluated when the expectation
// fails, because a passing EXPECT_TRUE never runs what is streamed into it. An ASSERT cannot be
// used here, since it returns without a value, so a failed parse is recorded and an empty Scenario
// is handed back.
Scenario parsed(const std::string& json) {
    auto scenario = parseScenario(json, "test.json");
    EXPECT_TRUE(scenario) << scenario.error().message;
    return scenario ? *scenario : Scenario{};
}

// Reduces a service to (UUID, property bits) pairs in the order the scenario gives them, so that
// one ElementsAre checks the values, their number and their order.
std::vector<std::pair<std::string, std::uint32_t>> characteristics(const ServiceSetup& service) {
    std::vector<std::pair<std::string, std::uint32_t>> list;
    for (const auto& c : service.characteristics) list.emplace_back(c.uuid, c.properties);
    return list;
}

// Only the directory itself is listed, not its subdirectories, and files with another extension
// are passed over. A new example is therefore covered as soon as it is saved there as .json.
TEST(ScenarioFile, EveryExampleScenarioReads) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kScenarios)) {
        if (entry.path().extension() != ".json") continue;
        ++count;
        const auto scenario = loadScenario(entry.path().string());
        EXPECT_TRUE(scenario) << scenario.error().message;
    }
    // Without this, a directory holding no .json file would let the test pass after checking
    // nothing.
    EXPECT_GT(count, 0u);
}

// Many of the values differ from the defaults checked in the next test (rssi -61 against -58, top
// speed 8 km/h against 6, firmware 19 against 27), so a field that was accepted but not stored
// would show up here.
TEST(ScenarioFile, APeripheralWithAllItsFields) {
    const auto scenario = parsed(R"({
      "scanError": "busy", "scanErrorAfterMs": 700,
      "peripherals": [{
        "name": "DEERRUN-D7", "address": "c8:9e:43:00:17:d7", "addressType": "public",
        "rssi": -61, "rssiJitter": 2, "advertisedServices": ["FFF0", "0000abcd-0000-1000-8000-00805F9B34FB"],
        "advertiseAfterMs": 500, "nameInScanResponse": true,
        "services": [
          { "transport": "deerrun", "notifyProperties": "0x02" },
          { "uuid": "180a", "characteristics": [ { "uuid": "2a29", "properties": 2 } ] }
        ],
        "belt": { "maxSpeedKmh": 8, "minSpeedKmh": 0.5, "firmware": 19, "statusLength": 31, "imperialDisplay": true },
        "faults": {
          "connectError": "refused", "connectNeverAnswers": true, "connectDelayMs": 1500,
          "serviceDiscoveryError": "svc", "characteristicDiscoveryError": { "service": "FFF0", "error": "chr" },
          "subscribeError": "sub", "writeError": "wr", "linkLostAfterMs": 4000, "switchOffAfterMs": 9000
        }
      }]
    })");
    ASSERT_EQ(scenario.peripherals.size(), 1u);
    EXPECT_EQ(scenario.scanError, "busy");
    // Fields whose JSON name ends in Ms become durations. This one is also optional, hence the
    // arrow: it is empty when the scenario gives no delay.
    EXPECT_EQ(scenario.scanErrorAfter->count(), 700);
    EXPECT_FALSE(scenario.adapterError);
    const auto& p = scenario.peripherals[0];
    EXPECT_EQ(p.name, "DEERRUN-D7");
    // The file has the address in lower case; text() gives it back in upper case.
    EXPECT_EQ(p.address.text(), "C8:9E:43:00:17:D7");
    EXPECT_FALSE(p.address.random);
    EXPECT_EQ(p.rssi, -61);
    EXPECT_EQ(p.rssiJitter, 2);
    // A four-digit UUID is expanded on the Bluetooth base UUID in lower case, so FFF0 becomes
    // 0000fff0-0000-1000-8000-00805f9b34fb. A full UUID keeps the spelling of the file, capitals
    // included, which is why the second entry still ends in 805F9B34FB.
    EXPECT_THAT(p.advertisedServices,
                ElementsAre("0000fff0-0000-1000-8000-00805f9b34fb", "0000abcd-0000-1000-8000-00805F9B34FB"));
    EXPECT_EQ(p.advertiseAfter.count(), 500);
    EXPECT_TRUE(p.nameInScanResponse);

    ASSERT_EQ(p.services.size(), 2u);
    // This service was given by transport name alone, so its UUID, its characteristics and both
    // flags come from what the simulator knows of that transport. Only the notify bits were
    // overridden: FFF1 takes the 0x02 written as text in the file, while FFF2 keeps its own 0x0C,
    // that is write without response (0x04) plus write (0x08).
    EXPECT_EQ(p.services[0].uuid, "0000fff0-0000-1000-8000-00805f9b34fb");
    EXPECT_TRUE(p.services[0].carriesFrames);
    EXPECT_TRUE(p.services[0].enveloped);
    // Deerrun notifies on FFF1 and takes writes on FFF2; FFF1 comes first on the device.
    EXPECT_THAT(characteristics(p.services[0]),
                ElementsAre(std::pair<std::string, std::uint32_t>{"0000fff1-0000-1000-8000-00805f9b34fb", 0x02},
                            std::pair<std::string, std::uint32_t>{"0000fff2-0000-1000-8000-00805f9b34fb", 0x0C}));
    // A service given by UUID lists its own characteristics. 180a is not the service of a known
    // transport, so it carries no frames.
    EXPECT_EQ(p.services[1].uuid, "0000180a-0000-1000-8000-00805f9b34fb");
    EXPECT_FALSE(p.services[1].carriesFrames);
    EXPECT_THAT(characteristics(p.services[1]),
                ElementsAre(std::pair<std::string, std::uint32_t>{"00002a29-0000-1000-8000-00805f9b34fb", 0x02}));

    // Speeds are written in km/h and kept as whole metres per hour: 8 becomes 8000 and 0.5 becomes
    // 500.
    EXPECT_EQ(p.belt.maxSpeed, 8000);
    EXPECT_EQ(p.belt.minSpeed, 500);
    EXPECT_EQ(p.belt.firmware, 19);
    EXPECT_EQ(p.belt.statusLength, 31u);
    EXPECT_TRUE(p.belt.imperialDisplay);

    EXPECT_EQ(p.faults.connectError, "refused");
    EXPECT_TRUE(p.faults.connectNeverAnswers);
    EXPECT_EQ(p.faults.connectDelay.count(), 1500);
    EXPECT_EQ(p.faults.serviceDiscoveryError, "svc");
    // The one JSON object is split over two fields: the error text, and the service it applies to.
    // The service is expanded like any other short UUID, so it has the same form as
    // services[0].uuid above.
    EXPECT_EQ(p.faults.characteristicDiscoveryError, "chr");
    EXPECT_EQ(p.faults.characteristicDiscoveryService, "0000fff0-0000-1000-8000-00805f9b34fb");
    EXPECT_EQ(p.faults.subscribeError, "sub");
    EXPECT_EQ(p.faults.writeError, "wr");
    // Unlike connectDelay, which is a plain duration, these two are optional: a scenario that does
    // not mention them leaves them empty, as the next test checks.
    EXPECT_EQ(p.faults.linkLostAfter->count(), 4000);
    EXPECT_EQ(p.faults.switchOffAfter->count(), 9000);
}

// The three peripherals leave out different things: A gives only a name, B adds a layout, and the
// third gives only an address. What A ends up with is the full set of defaults, including the
// pitpat service.
TEST(ScenarioFile, DefaultsMakeAnAdvertisingPitpatWithItsOwnAddress) {
    const auto scenario = parsed(R"({"peripherals": [{"name": "A"}, {"name": "B", "layout": "v1910"},
                                                      {"address": "F4:7A:1C:3E:92:01"}]})");
    ASSERT_EQ(scenario.peripherals.size(), 3u);
    // The address was given without an addressType and is read as random.
    EXPECT_TRUE(scenario.peripherals[2].address.random);
    const auto& a = scenario.peripherals[0];
    const auto& b = scenario.peripherals[1];
    // Neither A nor B has an address in the file, so each must be given a different one. Two
    // peripherals that share an address are refused when the file spells them out, as the error
    // cases below show.
    EXPECT_NE(a.address, b.address);
    EXPECT_TRUE(a.address.random);
    EXPECT_EQ(a.rssi, -58);
    // With no advertisedServices in the file, the list is filled with the service of the layout.
    EXPECT_THAT(a.advertisedServices, ElementsAre("0000fba0-0000-1000-8000-00805f9b34fb"));
    ASSERT_EQ(a.services.size(), 1u);
    EXPECT_FALSE(a.services[0].enveloped);
    EXPECT_THAT(characteristics(a.services[0]),
                ElementsAre(std::pair<std::string, std::uint32_t>{"0000fba1-0000-1000-8000-00805f9b34fb", 0x0C},
                            std::pair<std::string, std::uint32_t>{"0000fba2-0000-1000-8000-00805f9b34fb", 0x10}));
    // The order matters here too: v1910 has its notifying characteristic (0x10) first and the
    // written one second, the reverse of pitpat. Its write bits are 0x08 alone, where pitpat has
    // 0x0C.
    EXPECT_THAT(characteristics(b.services[0]),
                ElementsAre(std::pair<std::string, std::uint32_t>{"00002b10-0000-1000-8000-00805f9b34fb", 0x10},
                            std::pair<std::string, std::uint32_t>{"00002b11-0000-1000-8000-00805f9b34fb", 0x08}));
    EXPECT_EQ(a.belt.maxSpeed, 6000);
    EXPECT_EQ(a.belt.firmware, 27);
    EXPECT_FALSE(a.faults.connectError);
    EXPECT_FALSE(a.faults.linkLostAfter);
}

// The first UUID is recognised as a transport's service although it is written in capitals, so the
// comparison must ignore case. An empty characteristics list is accepted for both services.
TEST(ScenarioFile, AnExplicitKnownServiceCarriesFramesAndUnknownOnesAreAdvertisedOnlyWhenAsked) {
    const auto scenario = parsed(R"({"peripherals": [{"services": [
        {"uuid": "0000FFFF-0000-1000-8000-00805F9B34FB", "characteristics": []},
        {"uuid": "180f", "characteristics": []}]}]})");
    const auto& p = scenario.peripherals[0];
    EXPECT_TRUE(p.services[0].carriesFrames);
    EXPECT_TRUE(p.services[0].enveloped);
    EXPECT_FALSE(p.services[1].carriesFrames);
    // 180f is on the device but not in the default advertisement. The known service is advertised
    // with the spelling used in the file.
    EXPECT_THAT(p.advertisedServices, ElementsAre("0000FFFF-0000-1000-8000-00805F9B34FB"));
}

// The messages are compared whole, because people read them as they are: the file, then the path
// of the faulty element, then the problem. A change to any wording has to be made here as well.
TEST(ScenarioFile, AFileThatCannotBeUsedIsExplainedWithThePlaceOfTheProblem) {
    // The file name is simply the second argument of parseScenario, so none of these cases needs a
    // file on disk.
    const std::string prefix = "scénario de simulation « test.json » : ";
    struct Case {
        std::string json;
        std::string message;
    };
    // A wrong value is located at the field itself (peripherals[0].rssi), but an unknown or
    // missing field at the object that holds it (peripherals[0]). For a duplicate address the
    // later peripheral is blamed and the earlier one named. A service given by transport refuses
    // "uuid" as an unknown field, since the transport already decides it. Property bits written as
    // text need the 0x form: "12" is refused, while "0x02" was read above. The upper limit of
    // 86400000 ms is 24 hours.
    const std::vector<Case> cases{
        {"[]", "le document : doit être un objet"},
        {R"({"scanErrorAfterMs": 100})", "scanErrorAfterMs : n'a de sens qu'avec « scanError »"},
        {R"({"peripheral": []})", "le document : champ inconnu « peripheral »"},
        {R"({"peripherals": {}})", "peripherals : doit être une liste"},
        {R"({"peripherals": [{"rsi": -50}]})", "peripherals[0] : champ inconnu « rsi »"},
        {R"({"peripherals": [{"rssi": "-50"}]})", "peripherals[0].rssi : doit être un entier"},
        {R"({"peripherals": [{"rssi": 40}]})", "peripherals[0].rssi : hors limites (-127 à 20)"},
        {R"({"peripherals": [{"name": 7}]})", "peripherals[0].name : doit être un texte"},
        {R"({"peripherals": [{"nameInScanResponse": 1}]})",
         "peripherals[0].nameInScanResponse : doit être vrai ou faux"},
        {R"({"peripherals": [{"address": "F4:7A:1C:3E:92"}]})",
         "peripherals[0].address : adresse invalide « F4:7A:1C:3E:92 » (attendu AA:BB:CC:DD:EE:FF)"},
        {R"({"peripherals": [{"addressType": "static"}]})",
         "peripherals[0].addressType : type d'adresse inconnu « static » (public ou random)"},
        {R"({"peripherals": [{"address": "01:02:03:04:05:06"}, {"address": "01:02:03:04:05:06"}]})",
         "peripherals[1].address : adresse déjà prise par peripherals[0]"},
        {R"({"peripherals": [{"layout": "fitbit"}]})",
         "peripherals[0].layout : transport inconnu « fitbit » (pitpat, superun, deerrun, v1910)"},
        {R"({"peripherals": [{"layout": "pitpat", "services": []}]})",
         "peripherals[0] : « layout » et « services » ne vont pas ensemble : choisir l'un des deux"},
        {R"({"peripherals": [{"services": [{"characteristics": []}]}]})",
         "peripherals[0].services[0] : « uuid » ou « transport » manquant"},
        {R"({"peripherals": [{"services": [{"uuid": "fba"}]}]})",
         "peripherals[0].services[0].uuid : UUID invalide « fba »"},
        {R"({"peripherals": [{"advertisedServices": ["0000fba0-0000-1000-8000-00805f9b34fz"]}]})",
         "peripherals[0].advertisedServices[0] : UUID invalide « 0000fba0-0000-1000-8000-00805f9b34fz »"},
        {R"({"peripherals": [{"services": [{"transport": "pitpat", "writeProperties": "12"}]}]})",
         "peripherals[0].services[0].writeProperties : bits de propriétés invalides « 12 » (nombre ou texte tel que "
         "\"0x0C\")"},
        {R"({"peripherals": [{"services": [{"transport": "pitpat", "uuid": "fba0"}]}]})",
         "peripherals[0].services[0] : champ inconnu « uuid »"},
        {R"({"peripherals": [{"services": [{"uuid": "180a", "characteristics": [{"properties": 2}]}]}]})",
         "peripherals[0].services[0].characteristics[0] : « uuid » manquant"},
        {R"({"peripherals": [{"belt": {"firmware": 300}}]})", "peripherals[0].belt.firmware : hors limites (0 à 255)"},
        {R"({"peripherals": [{"belt": {"maxSpeedKmh": "6"}}]})",
         "peripherals[0].belt.maxSpeedKmh : doit être un nombre"},
        {R"({"peripherals": [{"faults": {"linkLostAfterMs": -1}}]})",
         "peripherals[0].faults.linkLostAfterMs : hors limites (0 à 86400000)"},
        {R"({"peripherals": [{"faults": {"characteristicDiscoveryError": {"service": "fba0"}}}]})",
         "peripherals[0].faults.characteristicDiscoveryError : « service » et « error » sont requis"},
    };
    for (const auto& c : cases) {
        const auto scenario = parseScenario(c.json, "test.json");
        // This has to be an ASSERT: error() may only be read when parsing failed. The JSON is
        // printed with any failure, because the loop alone would not tell which case it was.
        ASSERT_FALSE(scenario) << c.json;
        EXPECT_EQ(scenario.error().message, prefix + c.message) << c.json;
    }
}

// Lines and columns count from 1. On the third line the four spaces, the brace, "name", the colon,
// the space, "A" and the comma fill columns 1 to 17, so column 18 is the closing brace that
// follows the trailing comma. Only the start of the message is compared; the detail in parentheses
// is left free.
TEST(ScenarioFile, BrokenJsonIsLocatedByLineAndColumn) {
    const auto scenario = parseScenario("{\n  \"peripherals\": [\n    {\"name\": \"A\",}\n  ]\n}\n", "test.json");
    ASSERT_FALSE(scenario);
    EXPECT_THAT(scenario.error().message,
                ::testing::StartsWith("scénario de simulation « test.json » : JSON invalide ligne 3, colonne 18 ("));
    // An empty text is an error rather than an empty scenario, and so is anything that follows the
    // first document.
    EXPECT_FALSE(parseScenario("", "test.json"));
    EXPECT_FALSE(parseScenario("{} {}", "test.json"));
}

// Making the central with a bad path does not fail by itself; the error comes out of start(),
// where a caller already has to handle an adapter that does not work.
TEST(ScenarioFile, AMissingFileMakesTheSimulatedAdapterFailToStart) {
    const std::string path = kScenarios + "/does-not-exist.json";
    const auto central = makeSimulatedCentral(path);
    const auto started = central->start();
    ASSERT_TRUE(started.failed());
    EXPECT_EQ(started.error().message, "scénario de simulation « " + path + " » illisible : fichier introuvable ou interdit");
}

// The scenario file itself can be read here. The fault it describes takes the same way out as an
// unreadable file, through start(), but its message has no "scénario de simulation" prefix.
TEST(ScenarioFile, TheAdapterFaultIsTheStartFailure) {
    const auto central = makeSimulatedCentral(kScenarios + "/adapter-unavailable.json");
    const auto started = central->start();
    ASSERT_TRUE(started.failed());
    EXPECT_EQ(started.error().message, "aucun adaptateur Bluetooth trouvé");
}

}  // namespace
}  // namespace ambla::ble::sim
