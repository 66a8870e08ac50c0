// The entry's helpers: the options parser as the user meets it, the banner's lines, the
// address list and the QR drawing (decoded back by an independent reader).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <filesystem>
#include <fstream>

#include <unistd.h>

#include "app/addresses.hpp"
#include "app/banner.hpp"
#include "app/daily_goal.hpp"
#include "app/end_within.hpp"
#include "app/options.hpp"
#include "app/pairing_store.hpp"
#include "app/qr.hpp"

namespace ambla::app {
namespace {

// Exercises the start-up helpers one by one, mostly by comparing the exact French text a user
// would read. Option tests pass a whole argument list to parseOptions and look either at the
// parsed options or at the exit status and output that replace them. Banner tests start from
// inputs() and change the field they are about, address tests build fake interfaces, and QR tests
// go from qrMatrix through renderQR to an external reader. Pairing tests work on real files in
// temporary folders named after the process. The usage text below is compared in full, so a
// changed option or default must be changed here too.
const std::string kUsage =
    "Usage of ./ambla:\n"
    "  -adapter string\n"
    "    \tadaptateur Bluetooth à utiliser sous Linux, par exemple hci1 (par défaut le premier)\n"
    "  -addr string\n"
    "    \tadresse d'écoute, par exemple :8080 (default \":8080\")\n"
    "  -auto\n"
    "    \treste connecté au tapis : le cherche seul et se reconnecte, pour garder les séances sans page ouverte\n"
    "  -ftms string\n"
    "    \tle tapis vu des applis de sport et des montres (FTMS, capteur de foulée) : on, off, ou l'adaptateur "
    "qui l'annonce (hci1) (default \"on\")\n"
    "  -goal string\n"
    "    \tobjectif du jour montré à Home Assistant : des pas (6000), des km (4km) ou des minutes (45min) "
    "(default \"6000\")\n"
    "  -host string\n"
    "    \tautres noms du pont acceptés dans l'en-tête Host, séparés par des virgules\n"
    "  -mqtt string\n"
    "    \tbroker MQTT pour Home Assistant : mqtt://[utilisateur[:mot de passe]@]hôte[:port] ou mqtts://…\n"
    "  -mqtt-ca string\n"
    "    \tfichier des autorités de certification pour mqtts:// (par défaut celles du système)\n"
    "  -name string\n"
    "    \tpréfixes de nom des tapis, séparés par des virgules (default \"PITPAT,SUPERUN,DEERRUN\")\n"
    "  -pairing string\n"
    "    \t« new » pour un nouveau code d'appairage, « off » pour s'en passer\n"
    "  -v\tjournal détaillé : tapis et navigateurs sur la sortie d'erreur\n"
    "  -version\n"
    "    \taffiche la version et s'arrête\n"
    "\nVariables d'environnement :\n"
    "  AMBLA_BLE=sim\n"
    "    \tremplace le Bluetooth par un tapis simulé, pour essayer sans tapis\n"
    "  AMBLA_SIM=scénario.json\n"
    "    \tscénario du tapis simulé (plusieurs tapis, pannes) ; seulement avec AMBLA_BLE=sim\n"
    "  AMBLA_MQTT_PASSWORD=…\n"
    "    \tmot de passe du broker MQTT (plutôt que dans l'adresse de -mqtt)\n"
    "  AMBLA_MQTT_PASSWORD_FILE=fichier\n"
    "    \tfichier dont la première ligne est le mot de passe du broker MQTT\n";

// Rows give the arguments, then the expected address, name and verbosity. They fix that one or two
// dashes mean the same, that the last of a repeated option wins (":1" then ":2" gives ":2"), and
// that parsing stops at the first non-option, at "-" and after "--". A text option takes the next
// argument even if it starts with a dash, so "-name -addr" sets the name to "-addr".
TEST(Options, ParseLikeTheUsageSays) {
    struct Case {
        std::vector<std::string> args;
        std::string addr, name;
        // Rows that leave this out expect the quiet default.
        bool verbose = false;
    } cases[] = {
        {{}, ":8080", "PITPAT,SUPERUN,DEERRUN"},
        {{"-v"}, ":8080", "PITPAT,SUPERUN,DEERRUN", true},
        {{"--v", "-addr", ":1"}, ":1", "PITPAT,SUPERUN,DEERRUN", true},
        {{"-v=false"}, ":8080", "PITPAT,SUPERUN,DEERRUN", false},
        {{"-v=1", "-v=f"}, ":8080", "PITPAT,SUPERUN,DEERRUN", false},
        // A switch takes no following value: "false" is the first non-option.
        {{"-v", "false", "-addr", ":1"}, ":8080", "PITPAT,SUPERUN,DEERRUN", true},
        {{"-addr", ":0"}, ":0", "PITPAT,SUPERUN,DEERRUN"},
        {{"--addr=127.0.0.1:8080", "-name=walk"}, "127.0.0.1:8080", "walk"},
        {{"-name", "-addr"}, ":8080", "-addr"},
        {{"-addr", ":1", "-addr", ":2"}, ":2", "PITPAT,SUPERUN,DEERRUN"},
        {{"-addr", ":1", "extra", "-name", "x"}, ":1", "PITPAT,SUPERUN,DEERRUN"},
        {{"--", "-addr", ":1"}, ":8080", "PITPAT,SUPERUN,DEERRUN"},
        {{"-", "-addr", ":1"}, ":8080", "PITPAT,SUPERUN,DEERRUN"},
        {{"-name="}, ":8080", ""},
    };
    for (const auto& c : cases) {
        // As in argv, the first element is the program's name and is not read as an option.
        std::vector<std::string> args{"./ambla"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto outcome = parseOptions(args);
        // ASSERT and not EXPECT, because the lines below dereference the options.
        ASSERT_TRUE(outcome.options) << ::testing::PrintToString(c.args);
        EXPECT_EQ(outcome.options->addr, c.addr) << ::testing::PrintToString(c.args);
        EXPECT_EQ(outcome.options->name, c.name) << ::testing::PrintToString(c.args);
        EXPECT_EQ(outcome.options->verbose, c.verbose) << ::testing::PrintToString(c.args);
    }
}

// Asking for help ends with status 0 and a mistake with status 2; in both cases no options come
// back, so the caller has nothing to start with.
TEST(Options, HelpAndMistakesEndWithTheUsage) {
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string errorLine;  // empty for help
    } cases[] = {
        {{"-h"}, 0, ""},
        {{"-help"}, 0, ""},
        {{"--help"}, 0, ""},
        {{"-port", "1"}, 2, "flag provided but not defined: -port"},
        {{"-addr"}, 2, "flag needs an argument: -addr"},
        {{"---addr", "1"}, 2, "bad flag syntax: ---addr"},
        {{"-=x"}, 2, "bad flag syntax: -=x"},
        {{"-v=yes"}, 2, "invalid boolean value \"yes\" for -v: parse error"},
        {{"-pairing", "on"}, 2, "valeur \"on\" refusée pour -pairing : « new » ou « off » attendu"},
        // The system would take a port modulo 65536 (":99999" listened on 34463).
        {{"-addr", ":99999"}, 2, "valeur \":99999\" refusée pour -addr : le port 99999 est hors limites (de 1 à 65535 ; 0 laisse le système choisir)"},
        {{"-addr=127.0.0.1:65536"}, 2, "valeur \"127.0.0.1:65536\" refusée pour -addr : le port 65536 est hors limites (de 1 à 65535 ; 0 laisse le système choisir)"},
        {{"-addr", "[::1]:100000000000000000000"}, 2, "valeur \"[::1]:100000000000000000000\" refusée pour -addr : le port 100000000000000000000 est hors limites (de 1 à 65535 ; 0 laisse le système choisir)"},
        {{"-addr", ":-1"}, 2, "valeur \":-1\" refusée pour -addr : le port -1 est hors limites (de 1 à 65535 ; 0 laisse le système choisir)"},
        // The name becomes part of a D-Bus object path: nothing else than hciN gets that far.
        {{"-adapter", "hci0/../x"}, 2, "valeur \"hci0/../x\" refusée pour -adapter : hci0, hci1… attendu"},
        {{"-adapter="}, 2, "valeur \"\" refusée pour -adapter : hci0, hci1… attendu"},
        {{"-ftms", "yes"}, 2, "valeur \"yes\" refusée pour -ftms : « on », « off » ou un adaptateur (hci0, hci1…) attendu"},
        {{"-ftms", "hci0/x"}, 2, "valeur \"hci0/x\" refusée pour -ftms : « on », « off » ou un adaptateur (hci0, hci1…) attendu"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"./ambla"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto outcome = parseOptions(args);
        EXPECT_FALSE(outcome.options);
        EXPECT_EQ(outcome.exitStatus, c.status) << c.args[0];
        // Help gives the bare usage, a mistake puts its one line in front. Both go to the error
        // output, unlike the version, which goes to standard output.
        EXPECT_EQ(outcome.errorOutput, c.errorLine.empty() ? kUsage : c.errorLine + "\n" + kUsage) << c.args[0];
    }
}

// A missing, empty or named port gets through the parser, and so do a plus sign and leading zeros.
// The text is kept exactly as typed: ":000080" does not become ":80".
TEST(Options, PortsTheListenerCanTakeAreAccepted) {
    for (const char* addr : {":1", ":65535", ":0", ":000080", "[::1]:8080", "localhost:+80", ":", ":http", "nonsense",
                             "[::1]"}) {
        auto outcome = parseOptions({"./ambla", "-addr", addr});
        ASSERT_TRUE(outcome.options) << addr << outcome.errorOutput;
        EXPECT_EQ(outcome.options->addr, addr);
    }
}

// A bad broker address or goal is refused while parsing, with the same status 2 as an unknown
// option. A zero goal counts as unreadable, which also keeps it from becoming a divisor in a
// percentage.
TEST(Options, BrokerAndGoalAreCheckedBeforeAnythingStarts) {
    struct Case {
        std::vector<std::string> args;
        std::string refusal;  // empty: accepted
    } cases[] = {
        {{"-mqtt", "mqtt://ha@192.168.1.10"}, ""},
        {{"-mqtt", "mqtts://broker:8883", "-mqtt-ca", "/etc/ssl/ca.pem"}, ""},
        {{"-mqtt", "http://broker"}, "adresse MQTT invalide"},
        {{"-mqtt", "mqtt://broker:99999"}, "de 1 à 65535"},
        {{"-ftms", "off"}, ""},
        {{"-ftms", "hci2"}, ""},
        {{"-goal", "8000"}, ""},
        {{"-goal", "4,5km"}, ""},
        {{"-goal", "45min"}, ""},
        {{"-goal", "beaucoup"}, "objectif du jour illisible"},
        {{"-goal", "0"}, "objectif du jour illisible"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args{"./ambla"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        auto outcome = parseOptions(args);
        // An empty refusal marks a row that must be accepted; the checks after it concern refusals
        // and would fail on such a row.
        if (c.refusal.empty()) {
            EXPECT_TRUE(outcome.options) << ::testing::PrintToString(c.args) << outcome.errorOutput;
            continue;
        }
        EXPECT_FALSE(outcome.options) << ::testing::PrintToString(c.args);
        EXPECT_EQ(outcome.exitStatus, 2);
        // Searched as a fragment, since the message and the usage around it are not what this test
        // fixes.
        EXPECT_NE(outcome.errorOutput.find(c.refusal), std::string::npos) << outcome.errorOutput;
    }
    // Both the decimal comma and a space before the unit are read.
    auto goal = parseDailyGoal("4,5 km");
    ASSERT_TRUE(goal);
    EXPECT_EQ(goal->kind, DailyGoal::Kind::Kilometres);
    // The distance is the second argument: 2.25 of 4.5 km is 50 %. The 9 km below would give 200 %
    // without the cap.
    EXPECT_DOUBLE_EQ(goal->percentOf(0, 2.25, 0), 50.0);
    EXPECT_DOUBLE_EQ(goal->percentOf(0, 9.0, 0), 100.0) << "capped at the goal";
}

// The version request wins over the valid option before it: no options are returned, although the
// status is 0. A caller therefore has to test the options, not the status, to know whether to go
// on.
TEST(Options, VersionIsPrintedOnStandardOutput) {
    for (const char* arg : {"-version", "--version", "-version=true"}) {
        auto outcome = parseOptions({"./ambla", "-addr", ":1", arg});
        EXPECT_FALSE(outcome.options) << arg;
        EXPECT_EQ(outcome.exitStatus, 0) << arg;
        // AMBLA_VERSION has to be a string literal, because it is joined to its neighbours at
        // compile time.
        EXPECT_EQ(outcome.standardOutput, "ambla " AMBLA_VERSION "\n") << arg;
        EXPECT_EQ(outcome.errorOutput, "") << arg;
    }
}

// The host list stays one string with its commas; parseOptions does not split it.
TEST(Options, HostNamesAndPairing) {
    auto outcome = parseOptions({"./ambla", "-host", "pad.lan,walk.example", "-pairing=off"});
    ASSERT_TRUE(outcome.options);
    EXPECT_EQ(outcome.options->host, "pad.lan,walk.example");
    EXPECT_EQ(outcome.options->pairing, "off");
    outcome = parseOptions({"./ambla", "-pairing", "new"});
    ASSERT_TRUE(outcome.options);
    EXPECT_EQ(outcome.options->pairing, "new");
    EXPECT_EQ(outcome.options->host, "");
    // An empty adapter means the option was not given. Typing "-adapter=" is refused instead, so
    // the two cannot be confused.
    EXPECT_EQ(outcome.options->adapter, "");
    outcome = parseOptions({"./ambla", "-adapter", "hci1"});
    ASSERT_TRUE(outcome.options);
    EXPECT_EQ(outcome.options->adapter, "hci1");
}

// Describes a plain listener on port 8080 with Bluetooth ready. Fields not set here keep the
// defaults of BannerInputs, and each test adds what it needs. The order of the addresses matters:
// the first becomes the main one, the rest are listed as others.
BannerInputs inputs(std::vector<std::string> urls, bool available = true, std::string error = "") {
    BannerInputs in;
    in.port = 8080;
    in.state.Available = available;
    in.state.Error = std::move(error);
    in.urls = std::move(urls);
    return in;
}

TEST(Banner, PlainOutputCarriesTheAddressesInsteadOfTheCode) {
    // The expected banners spell out version 1.2.0, so they must follow the version the banner
    // prints. Addresses after the first share one line, separated by commas.
    EXPECT_EQ(bannerText(inputs({"http://192.168.1.20:8080", "http://10.0.0.5:8080", "http://172.16.4.1:8080"})),
              "\n  Ambla 1.2.0 — pont Bluetooth\n\n"
              "  Sur cet ordinateur : http://localhost:8080\n"
              "  Bluetooth : prêt\n"
              "  Le téléphone doit être sur le même Wi-Fi.\n"
              "  Ctrl+C pour arrêter.\n"
              "\n  Depuis le téléphone, ouvre :\n\n"
              "    http://192.168.1.20:8080\n"
              "\n  Autres adresses : http://10.0.0.5:8080, http://172.16.4.1:8080\n"
              "\n");
}

TEST(Banner, ShowsThePairingCodeAndCarriesItInTheAddresses) {
    // The code travels in the fragment, which browsers do not send to the server in a request. A
    // slash is added before it because the address has no path.
    EXPECT_EQ(withPairingCode("http://192.168.1.20:8080", "K7F2-9QXD"), "http://192.168.1.20:8080/#code=K7F2-9QXD");
    BannerInputs in = inputs({"http://192.168.1.20:8080", "http://10.0.0.5:8080"});
    in.pairingCode = "K7F2-9QXD";
    // Without a terminal (a service's journal) the address and the code are plain text.
    EXPECT_EQ(bannerText(in),
              "\n  Ambla 1.2.0 — pont Bluetooth\n\n"
              "  Sur cet ordinateur : http://localhost:8080\n"
              "  Bluetooth : prêt\n"
              "  Le téléphone doit être sur le même Wi-Fi.\n"
              "  Code d'appairage des téléphones : K7F2-9QXD\n"
              "  Ctrl+C pour arrêter.\n"
              "\n  Depuis le téléphone, ouvre :\n\n"
              "    http://192.168.1.20:8080/#code=K7F2-9QXD\n"
              "\n  ou ouvre http://192.168.1.20:8080 et saisis le code K7F2-9QXD.\n"
              "\n  Autres adresses : http://10.0.0.5:8080/#code=K7F2-9QXD\n"
              "\n");
    // The same inputs on a terminal: the drawing takes the place of the address line, and the
    // address, code included, moves into the sentence above it for those who cannot scan.
    in.terminal = true;
    std::string drawn = bannerText(in);
    EXPECT_NE(drawn.find("scanne ce code (ou tape http://192.168.1.20:8080/#code=K7F2-9QXD) :\n\n  \x1b[30;47m"),
              std::string::npos)
        << drawn;
    // The separate invitation to type the code is dropped, as the scanned or typed address already
    // carries it.
    EXPECT_EQ(drawn.find("saisis le code"), std::string::npos) << drawn;
}

TEST(Banner, SaysHowFitnessAppsSeeTheTreadmill) {
    BannerInputs in = inputs({"http://192.168.1.20:8080"});
    in.fitness = "« Ambla » et le nom du tapis, sur hci0, tant qu'un tapis est connecté";
    // The two lines are searched as one piece, which also fixes that the fitness line comes
    // directly under the Bluetooth one.
    EXPECT_NE(bannerText(in).find("  Bluetooth : prêt\n"
                                  "  Applis de sport et montres : « Ambla » et le nom du tapis, sur hci0, tant qu'un "
                                  "tapis est connecté\n"),
              std::string::npos)
        << bannerText(in);
}

TEST(Banner, TellsWhenBluetoothOrTheNetworkIsMissing) {
    // With no reason given, the dash and the space after it remain. With no address, the last line
    // sends the user to localhost and the part about the phone's address disappears.
    EXPECT_EQ(bannerText(inputs({}, false, "")),
              "\n  Ambla 1.2.0 — pont Bluetooth\n\n"
              "  Sur cet ordinateur : http://localhost:8080\n"
              "  Bluetooth : INDISPONIBLE — \n"
              "  L'interface reste utilisable en mode démonstration.\n"
              "  Le téléphone doit être sur le même Wi-Fi.\n"
              "  Ctrl+C pour arrêter.\n"
              "\n  Aucune adresse réseau privée trouvée : ouvre localhost sur cet ordinateur.\n");
    BannerInputs windows = inputs({"http://192.168.1.20:8080"}, false, "aucun adaptateur");
    // Passed without a line break; the banner adds it. The check below pins its place between the
    // Wi-Fi hint and the Ctrl+C line.
    windows.firewallLine = "  Si Windows demande l'accès au réseau, autorise-le (réseaux privés).";
    std::string text = bannerText(windows);
    EXPECT_NE(text.find("  Bluetooth : INDISPONIBLE — aucun adaptateur\n"), std::string::npos);
    EXPECT_NE(text.find("Wi-Fi.\n  Si Windows demande l'accès au réseau, autorise-le (réseaux privés).\n  Ctrl+C"),
              std::string::npos);
}

// The address, the terminal and the firewall line are all set so that the test shows them being
// ignored: a listener bound to this computer gets no code, no Wi-Fi hint and no firewall advice.
TEST(Banner, ALoopbackListenerOffersNoNetworkAddress) {
    BannerInputs in = inputs({"http://192.168.1.20:8080"});
    in.loopbackOnly = true;
    in.terminal = true;
    in.firewallLine = "  Si Windows demande l'accès au réseau, autorise-le (réseaux privés).";
    EXPECT_EQ(bannerText(in),
              "\n  Ambla 1.2.0 — pont Bluetooth\n\n"
              "  Sur cet ordinateur : http://localhost:8080\n"
              "  Bluetooth : prêt\n"
              "  Ctrl+C pour arrêter.\n"
              "\n  Écoute limitée à cet ordinateur : un téléphone ne peut pas joindre la page (-addr :8080 pour "
              "l'ouvrir au réseau).\n");
}

TEST(Banner, SaysWhenTheTreadmillIsSimulated) {
    struct Case {
        bool available;
        std::string error;
        std::string lines;
    } cases[] = {
        {true, "", "  Bluetooth : simulation — scénario /tmp/x.json\n  Le téléphone"},
        {false, "scénario illisible",
         "  Bluetooth : simulation — INDISPONIBLE — scénario illisible\n"
         "  L'interface reste utilisable en mode démonstration.\n"},
    };
    for (const auto& c : cases) {
        BannerInputs in = inputs({"http://192.168.1.20:8080"}, c.available, c.error);
        in.simulation = "scénario /tmp/x.json";
        std::string text = bannerText(in);
        // Starting the search at the end of the localhost line proves that the simulation line
        // follows it directly. When the scenario fails, its description gives way to the error.
        EXPECT_NE(text.find("localhost:8080\n" + c.lines), std::string::npos) << text;
    }
}

TEST(Addresses, LoopbackListenAddresses) {
    struct Case {
        const char* address;
        bool loopback;
    } cases[] = {
        {"127.0.0.1:8080", true},   {"127.1.2.3:0", true},
        {"localhost:8080", true},   {"LocalHost:1", true},
        {"[::1]:8080", true},       {":8080", false},
        {"0.0.0.0:8080", false},    {"[::]:8080", false},
        {"192.168.1.20:80", false}, {"[::ffff:127.0.0.1]:8080", true},
        {"nonsense", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isLoopbackListen(c.address), c.loopback) << c.address;
}

TEST(Banner, DrawsTheCodeOnATerminal) {
    BannerInputs in = inputs({"http://192.168.1.20:8080"});
    in.terminal = true;
    std::string text = bannerText(in);
    // The plain address line, recognised by its four spaces, must be gone; the colour sequence
    // that opens each drawn line must be there.
    EXPECT_EQ(text.find("    http://192.168.1.20:8080\n"), std::string::npos);
    EXPECT_NE(text.find("  \x1b[30;47m"), std::string::npos);
}

// Builds an interface whose address list exists even when empty. The last flag goes with each
// address; the ordering test uses false to get an address left out.
NetworkInterface interfaceWith(bool up, bool loopback, std::vector<std::vector<std::uint8_t>> ips, bool masks = true) {
    NetworkInterface ni{up, loopback, std::vector<InterfaceAddress>{}};
    for (auto& ip : ips) ni.addresses->push_back({ip, masks});
    return ni;
}

TEST(Addresses, PrimaryFirstThenPrivateOnesOnce) {
    std::vector<std::uint8_t> mapped(16, 0);
    mapped[10] = mapped[11] = 0xFF;
    mapped[12] = 10, mapped[13] = 1, mapped[14] = 2, mapped[15] = 3;
    // An fe80:: address, link-local in IPv6, which must not be listed.
    std::vector<std::uint8_t> ipv6(16, 0);
    ipv6[0] = 0xFE, ipv6[1] = 0x80;
    std::vector<NetworkInterface> interfaces{
        interfaceWith(true, true, {{127, 0, 0, 1}}),
        interfaceWith(true, false,
                      {{100, 64, 0, 9}, {192, 168, 1, 20}, {169, 254, 3, 3}, ipv6, {172, 31, 0, 1}, {172, 32, 0, 1}}),
        interfaceWith(false, false, {{10, 9, 9, 9}}),
        interfaceWith(true, false, {mapped, {192, 168, 1, 20}}),
        interfaceWith(true, false, {{10, 7, 7, 7}}, false),
    };
    EXPECT_EQ(buildLocalURLs(8081, IPv4{100, 64, 0, 9}, interfaces),
              (std::vector<std::string>{"http://100.64.0.9:8081", "http://192.168.1.20:8081", "http://172.31.0.1:8081",
                                        "http://10.1.2.3:8081"}));
    EXPECT_EQ(buildLocalURLs(80, IPv4{192, 168, 1, 20}, interfaces)[0], "http://192.168.1.20:80");
    EXPECT_EQ(buildLocalURLs(80, IPv4{192, 168, 1, 20}, interfaces).size(), 3u);
    EXPECT_EQ(buildLocalURLs(80, std::nullopt, std::nullopt), std::vector<std::string>{});
    // The primary address is taken as given, even a link-local one that would be filtered out of
    // an interface's list.
    EXPECT_EQ(buildLocalURLs(80, IPv4{169, 254, 1, 1}, std::nullopt),
              std::vector<std::string>{"http://169.254.1.1:80"});
}

TEST(Qr, DrawingSizesFollowTheSymbol) {
    for (int side : {21, 25, 29}) {
        // An all-light matrix makes every cell a one-byte space, so a line can be measured in
        // bytes: for side 21 that is 8 + 29 + 4 = 41.
        QrMatrix matrix(side, std::vector<bool>(side, false));
        auto lines = renderQR(matrix, 4);
        // One text line shows two pixel rows. Side 21 plus a margin of 4 on both sides is 29 rows,
        // hence 15 lines, the last one half filled.
        EXPECT_EQ(static_cast<int>(lines.size()), (side + 8 + 1) / 2) << side;
        for (const auto& line : lines) {
            ASSERT_TRUE(line.starts_with("\x1b[30;47m"));
            ASSERT_TRUE(line.ends_with("\x1b[0m"));
        }
        // All light: W spaces between the sequences.
        EXPECT_EQ(lines[0].size(), 8 + static_cast<std::size_t>(side + 8) + 4);
    }
    // The upper row is dark then light, the lower one light then dark, so the two cells must be an
    // upper half block and a lower half block.
    QrMatrix one{{true, false}, {false, true}};
    auto cells = renderQR(one, 0);
    ASSERT_EQ(cells.size(), 1u);
    EXPECT_EQ(cells[0], "\x1b[30;47m▀▄\x1b[0m");
    QrMatrix full{{true}};
    EXPECT_EQ(renderQR(full, 0)[0], "\x1b[30;47m▀\x1b[0m");  // the extra bottom row is light
}

// Turns the half-block drawing back into pixels and lets zbarimg read it.
std::string decodeDrawing(const std::vector<std::string>& lines) {
    // Pixel rows from top to bottom, true for dark; every text line adds two, the upper half
    // first.
    std::vector<std::vector<bool>> modules;
    for (const auto& line : lines) {
        std::string_view cells(line);
        cells.remove_prefix(std::string_view("\x1b[30;47m").size());
        cells.remove_suffix(std::string_view("\x1b[0m").size());
        std::vector<bool> upper, lower;
        // Cells are eaten from the left. A space is one byte but a block character is three in
        // UTF-8, so the prefix removed depends on the match.
        while (!cells.empty()) {
            if (cells.starts_with(" ")) {
                upper.push_back(false);
                lower.push_back(false);
                cells.remove_prefix(1);
            } else if (cells.starts_with("█")) {
                upper.push_back(true);
                lower.push_back(true);
                cells.remove_prefix(3);
            } else if (cells.starts_with("▀")) {
                upper.push_back(true);
                lower.push_back(false);
                cells.remove_prefix(3);
            } else if (cells.starts_with("▄")) {
                upper.push_back(false);
                lower.push_back(true);
                cells.remove_prefix(3);
            } else {
                // Leaving here is needed: nothing has been consumed, so the loop would not end.
                // The empty result then differs from any address.
                ADD_FAILURE() << "unexpected cell";
                return "";
            }
        }
        modules.push_back(upper);
        modules.push_back(lower);
    }
    // Each module becomes a square of 4 by 4 pixels, so a line of 29 cells gives an image 116
    // pixels wide.
    const int scale = 4;
    const auto path = std::filesystem::temp_directory_path() / ("ambla-qr-" + std::to_string(::getpid()) + ".pgm");
    {
        // The block around this stream closes it, and so flushes the image to disk, before the
        // reader is started.
        std::ofstream pgm(path, std::ios::binary);
        // Binary PGM: width, height and the largest grey value, then one byte per pixel, where 0
        // is black. Taking the width from the first row requires at least one drawn line.
        pgm << "P5\n" << modules[0].size() * scale << " " << modules.size() * scale << "\n255\n";
        for (const auto& row : modules) {
            for (int r = 0; r < scale; ++r) {
                for (bool dark : row) {
                    for (int c = 0; c < scale; ++c) pgm.put(static_cast<char>(dark ? 0 : 255));
                }
            }
        }
    }
    // The reader's complaints are discarded, so a machine without zbarimg yields an empty string
    // and the comparison in the test fails.
    std::string command = "zbarimg --quiet --raw " + path.string() + " 2>/dev/null";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    std::filesystem::remove(path);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Checks the matrix and its drawing together, since a swapped half block or a lost row would spoil
// the scan. The margin of 4 modules is the quiet zone the QR standard asks for.
TEST(Qr, TheDrawnCodeReadsBackAsTheAddress) {
    for (const char* url : {"http://192.168.1.20:8080", "http://10.0.0.5:54321", "http://172.16.100.200:8081"}) {
        auto matrix = qrMatrix(url);
        ASSERT_TRUE(matrix);
        EXPECT_EQ(decodeDrawing(renderQR(*matrix, 4)), url);
    }
}

TEST(Qr, TooLongATextIsAnError) {
    // The largest QR symbol holds 2953 bytes, so 5000 cannot fit, and the result is empty.
    EXPECT_FALSE(qrMatrix(std::string(5000, 'x')));
}

// The code is kept owner-only, the same across starts, renewed on request, and a file that
// does not hold a code is replaced rather than trusted.
TEST(PairingStore, KeepsOneCodeOwnerOnlyUntilRenewed) {
    namespace fs = std::filesystem;
    const fs::path home = fs::temp_directory_path() / ("ambla-pairing-" + std::to_string(::getpid()));
    // Clears what an interrupted run with the same process number may have left, so that the first
    // load really has to create a code.
    fs::remove_all(home);
    // Neither level exists yet: the loader must create the parent folders too.
    const fs::path folder = home / "config" / "ambla";

    auto first = loadPairingCode(folder, false);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->size(), 8u);
    const fs::path file = folder / kPairingFileName;
    // Masking with perms::all leaves out bits such as "unknown", and the equality then demands
    // exactly 0600, not merely the absence of access for others.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    // The file holds the code with a hyphen after four characters, while the caller gets the eight
    // characters without it.
    EXPECT_EQ(line, first->substr(0, 4) + "-" + first->substr(4));

    auto again = loadPairingCode(folder, false);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *first);

    auto renewed = loadPairingCode(folder, true);
    ASSERT_TRUE(renewed);
    EXPECT_NE(*renewed, *first);
    // Loading once more shows that the renewed code was also written to the file, and not just
    // returned.
    EXPECT_EQ(*loadPairingCode(folder, false), *renewed);

    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the next load.
    std::ofstream(file, std::ios::trunc) << "not a code\n";
    auto replaced = loadPairingCode(folder, false);
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->size(), 8u);
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // A folder that cannot be made is an error with the reason, in French.
    std::ofstream(home / "blocker") << "x";
    // The parent is an ordinary file, so creating the folder fails even for root, whom a read-only
    // folder would not stop.
    auto blocked = loadPairingCode(home / "blocker" / "ambla", false);
    ASSERT_FALSE(blocked);
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // system's reason open.
    EXPECT_EQ(blocked.error().message.rfind("code d'appairage : écriture de ", 0), 0u) << blocked.error().message;
    fs::remove_all(home);
}

// A code file others can read is made owner-only (and said so); one that belongs to another
// account, or a link planted in its place, is refused rather than trusted.
TEST(PairingStore, AFileOthersCanReadIsMadePrivateAndSomeoneElsesIsRefused) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::temp_directory_path() / ("ambla-privacy-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path file = folder / kPairingFileName;
    const auto ownerOnly = fs::perms::owner_read | fs::perms::owner_write;

    std::ofstream(file) << "K7F2-9QXD\n";
    // Set explicitly, because the rights of a newly created file depend on the umask of whoever
    // runs the test.
    fs::permissions(file, ownerOnly | fs::perms::group_read | fs::perms::others_read);
    testing::internal::CaptureStderr();
    auto code = loadPairingCode(folder, false);
    std::string said = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(code) << code.error().message;
    // The existing code is kept: tightening the rights does not renew it, so phones can go on
    // using it.
    EXPECT_EQ(*code, "K7F29QXD");
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, ownerOnly);
    EXPECT_NE(said.find("était lisible par d'autres comptes ; il est désormais réservé au propriétaire"),
              std::string::npos)
        << said;

    testing::internal::CaptureStderr();
    // The second load doubles as proof that the tightened rights lasted, since it has nothing left
    // to report.
    EXPECT_EQ(*loadPairingCode(folder, false), "K7F29QXD");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "already private: nothing to say";

    const fs::path elsewhere = folder / "elsewhere";
    // The target holds a well-formed code, so the refusal must come from the link itself and not
    // from what it points to.
    std::ofstream(elsewhere) << "AAAA-AAAA\n";
    fs::remove(file);
    fs::create_symlink(elsewhere, file);
    auto linked = loadPairingCode(folder, false);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message, "code d'appairage : " + file.string() + " est un lien symbolique : refusé");

    if (::geteuid() == 0) {  // only root can hand a file to another account
        // This removes the link, not its target. Without it the stream below would write through
        // the link instead of creating a regular file.
        fs::remove(file);
        std::ofstream(file) << "K7F2-9QXD\n";
        // With private rights and a valid code, the foreign owner is the one reason left to refuse
        // the file.
        fs::permissions(file, ownerOnly);
        ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        auto foreign = loadPairingCode(folder, false);
        ASSERT_FALSE(foreign);
        EXPECT_EQ(foreign.error().message,
                  "code d'appairage : " + file.string() + " appartient à un autre compte (uid 65534) : refusé");
    }
    fs::remove_all(folder);
}

}  // namespace
}  // namespace ambla::app

TEST(EndWithin, AStepThatEndsInTimeIsJoinedAndTheProgramGoesOn) {
    std::atomic<bool> ran = false;
    // The flag is read right after the call with no waiting, so endWithin must not return before
    // the step has finished. The 30 seconds are ample for a step this short, even on a slow
    // machine.
    ambla::app::endWithin(std::chrono::seconds(30), "une étape", [&] { ran = true; });
    EXPECT_TRUE(ran);
}

// EXPECT_EXIT runs the call in a child process, so the forced end does not stop the test program,
// and matches the child's error output against the message. GoogleTest runs suites whose name ends
// in DeathTest first. The temporary promise lives until wait() returns, which it does not: nobody
// fulfils it, and it is not destroyed early, which would wake the future.
TEST(EndWithinDeathTest, AStepPastItsBoundIsNamedAndTheProcessEnds) {
    // The step never ends by itself; the bound is short since the outcome does not depend on it.
    EXPECT_EXIT(ambla::app::endWithin(std::chrono::milliseconds(50), "l'étape bloquée",
                                      [] { std::promise<void>().get_future().wait(); }),
                ::testing::ExitedWithCode(1), "arrêt : l'étape bloquée n'a pas fini en 50 ms ; fin immédiate");
}
