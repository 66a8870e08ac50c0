/*
 * Turns the command line into Options, or into a ready text and exit status when the program
 * should not go on. One table, kOptions, drives both the parser and the usage listing: each entry
 * names the Options member it fills and, where needed, a check run on the text before it is
 * stored. Checks return a reason in French or nothing, and the first refusal ends the parsing with
 * that reason and the usage. Values stay text here, even for options whose check parses them.
 */
#include "app/options.hpp"

#include <array>
#include <optional>
#include <string_view>

#include "app/daily_goal.hpp"
#include "mqtt/broker_address.hpp"

namespace ambla::app {
namespace {

// A value's reason to be refused, in French, or nothing when it is acceptable.
using ValueCheck = std::optional<std::string> (*)(const std::string& value);

// Each entry sets either field or flag, and parseOptions tests flag first. defaultValue is only
// printed by usage; the value an omitted option keeps is the one Options starts with, so the two
// have to agree. Switches leave defaultValue null.
struct OptionEntry {
    const char* name;
    const char* usage;
    const char* defaultValue;
    std::string Options::*field;
    bool Options::*flag = nullptr;  // a switch: no value, or "=true"/"=false"
    ValueCheck check = nullptr;
};

// The port of "host:port" or "[v6]:port", as written; nothing when there is no colon, which the
// listener reports itself.
std::optional<std::string_view> portText(std::string_view address) {
    // In "[::1]:8080" the last colon is at 5, after the bracket at 4, and "8080" is returned; in
    // "[::1]" it is at 2, inside the brackets, so there is no port.
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (address.front() == '[' && address.find(']') > colon) return std::nullopt;
    return address.substr(colon + 1);
}

// A number the system would silently take modulo 65536 (":99999" listened on 34463) is refused;
// a service name (":http") is left to the listener, and 0 lets the system choose.
std::optional<std::string> checkListenAddress(const std::string& address) {
    auto port = portText(address);
    if (!port || port->empty()) return std::nullopt;
    std::string_view digits = *port;
    // The sign is set aside so that "-1" is refused as a number out of range rather than passed on
    // as a service name.
    const bool negative = digits.front() == '-';
    if (negative || digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    const auto significant = digits.find_first_not_of('0');
    // Leading zeros are not counted: "00080" has two significant digits. Five at most keeps
    // std::stoul from overflowing on a long number, and the comparison then refuses 65536 to
    // 99999. All zeros means port 0, which is accepted.
    const bool inRange = !negative && (significant == std::string_view::npos ||
                                       (digits.size() - significant <= 5 && std::stoul(std::string(digits)) <= 65535));
    if (inRange) return std::nullopt;
    return "le port " + std::string(*port) + " est hors limites (de 1 à 65535 ; 0 laisse le système choisir)";
}

std::optional<std::string> checkPairing(const std::string& value) {
    if (value.empty() || value == "new" || value == "off") return std::nullopt;
    return std::string("« new » ou « off » attendu");
}

// Adapter names as the kernel gives them: "hci" and a number; nothing else reaches a D-Bus path.
std::optional<std::string> checkAdapter(const std::string& value) {
    // Four to six characters allow hci0 to hci999. The loop starts after the prefix and stops at
    // the first character that is no digit.
    bool named = value.size() >= 4 && value.size() <= 6 && value.compare(0, 3, "hci") == 0;
    for (std::size_t i = 3; named && i < value.size(); ++i) named = value[i] >= '0' && value[i] <= '9';
    if (named) return std::nullopt;
    return std::string("hci0, hci1… attendu");
}

// "on", "off", or the adapter to serve on when it is not the treadmill's.
std::optional<std::string> checkFitness(const std::string& value) {
    // checkAdapter returns nothing for a good name, hence the negation.
    if (value == "on" || value == "off" || !checkAdapter(value)) return std::nullopt;
    return std::string("« on », « off » ou un adaptateur (hci0, hci1…) attendu");
}

std::optional<std::string> checkBroker(const std::string& value) {
    if (value.empty()) return std::nullopt;
    auto address = mqtt::parseBrokerAddress(value);
    if (address) return std::nullopt;
    return address.error().message;
}

std::optional<std::string> checkGoal(const std::string& value) {
    // Parsed only for the verdict; the option keeps the text as typed.
    auto goal = parseDailyGoal(value);
    if (goal) return std::nullopt;
    return goal.error().message;
}

// Alphabetical: the usage listing follows this order.
const std::array<OptionEntry, 12> kOptions{{
    {"adapter", "adaptateur Bluetooth à utiliser sous Linux, par exemple hci1 (par défaut le premier)", "",
     &Options::adapter, nullptr, checkAdapter},
    {"addr", "adresse d'écoute, par exemple :8080", ":8080", &Options::addr, nullptr, checkListenAddress},
    {"auto", "reste connecté au tapis : le cherche seul et se reconnecte, pour garder les séances sans page ouverte",
     nullptr, nullptr, &Options::autoConnect},
    {"ftms",
     "le tapis vu des applis de sport et des montres (FTMS, capteur de foulée) : on, off, ou l'adaptateur "
     "qui l'annonce (hci1)",
     "on", &Options::ftms, nullptr, checkFitness},
    {"goal", "objectif du jour montré à Home Assistant : des pas (6000), des km (4km) ou des minutes (45min)", "6000",
     &Options::goal, nullptr, checkGoal},
    {"host", "autres noms du pont acceptés dans l'en-tête Host, séparés par des virgules", "", &Options::host},
    {"mqtt", "broker MQTT pour Home Assistant : mqtt://[utilisateur[:mot de passe]@]hôte[:port] ou mqtts://…", "",
     &Options::mqtt, nullptr, checkBroker},
    {"mqtt-ca", "fichier des autorités de certification pour mqtts:// (par défaut celles du système)", "",
     &Options::mqttCa},
    {"name", "préfixes de nom des tapis, séparés par des virgules", "PITPAT,SUPERUN,DEERRUN", &Options::name},
    {"pairing", "« new » pour un nouveau code d'appairage, « off » pour s'en passer", "", &Options::pairing, nullptr,
     checkPairing},
    {"v", "journal détaillé : tapis et navigateurs sur la sortie d'erreur", nullptr, nullptr, &Options::verbose},
    {"version", "affiche la version et s'arrête", nullptr, nullptr, &Options::version},
}};

// Listed after the options: what changes the bridge without being one.
constexpr const char* kEnvironment =
    "\nVariables d'environnement :\n"
    "  AMBLA_BLE=sim\n"
    "    \tremplace le Bluetooth par un tapis simulé, pour essayer sans tapis\n"
    "  AMBLA_SIM=scénario.json\n"
    "    \tscénario du tapis simulé (plusieurs tapis, pannes) ; seulement avec AMBLA_BLE=sim\n"
    "  AMBLA_MQTT_PASSWORD=…\n"
    "    \tmot de passe du broker MQTT (plutôt que dans l'adresse de -mqtt)\n"
    "  AMBLA_MQTT_PASSWORD_FILE=fichier\n"
    "    \tfichier dont la première ligne est le mot de passe du broker MQTT\n";

// Only these spellings count, case included: "yes" or "tRUE" gives nothing, which the caller
// reports as an error.
std::optional<bool> parseSwitch(const std::string& text) {
    for (const char* yes : {"1", "t", "T", "true", "TRUE", "True"}) {
        if (text == yes) return true;
    }
    for (const char* no : {"0", "f", "F", "false", "FALSE", "False"}) {
        if (text == no) return false;
    }
    return std::nullopt;
}

std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string usage(const std::string& program) {
    std::string out = "Usage of " + program + ":\n";
    for (const auto& option : kOptions) {
        // Switches must skip the rest of the loop body: their defaultValue is null and is
        // dereferenced below.
        if (option.flag) {
            // A one-letter switch keeps its text on the same line; a false default goes unsaid.
            const char* gap = std::string_view(option.name).size() == 1 ? "\t" : "\n    \t";
            out += "  -" + std::string(option.name) + gap + option.usage + "\n";
            continue;
        }
        out += "  -" + std::string(option.name) + " string\n";
        out += "    \t" + std::string(option.usage);
        if (*option.defaultValue) out += " (default " + quoted(option.defaultValue) + ")";
        out += "\n";
    }
    return out + kEnvironment;
}

// Status 2 marks a command line error, with the usage after the reason; help carries the same
// usage with status 0.
ParseOutcome failed(const std::string& program, const std::string& line) {
    return ParseOutcome{std::nullopt, 2, line + "\n" + usage(program), ""};
}

}  // namespace

// Reads args from 1, since 0 is the program's name. For an option with a value, "-name=x",
// "--name=x" and "-name x" are equivalent.
ParseOutcome parseOptions(const std::vector<std::string>& args) {
    const std::string program = args.empty() ? "ambla" : args[0];
    Options options;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') break;  // first non-option: the rest is ignored
        std::size_t dashes = arg[1] == '-' ? 2 : 1;
        if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
        std::string body = arg.substr(dashes);
        if (body.empty() || body[0] == '-' || body[0] == '=') return failed(program, "bad flag syntax: " + arg);

        std::optional<std::string> value;
        // The first equals sign splits, so a value may contain others: "-mqtt=a=b" gives "a=b".
        if (auto equals = body.find('='); equals != std::string::npos) {
            value = body.substr(equals + 1);
            body.resize(equals);
        }
        const OptionEntry* setup = nullptr;
        for (const auto& option : kOptions) {
            if (body == option.name) setup = &option;
        }
        if (!setup) {
            // Looked at after the table, so an entry named h or help would take precedence.
            if (body == "h" || body == "help") return ParseOutcome{std::nullopt, 0, usage(program), ""};
            return failed(program, "flag provided but not defined: -" + body);
        }
        if (setup->flag) {
            // A switch never takes the next argument: in "-v false", v becomes true and "false"
            // ends the options.
            auto on = value ? parseSwitch(*value) : std::optional<bool>(true);
            if (!on)
                return failed(program, "invalid boolean value " + quoted(*value) + " for -" + body + ": parse error");
            options.*(setup->flag) = *on;
            continue;
        }
        if (!value) {
            if (i + 1 >= args.size()) return failed(program, "flag needs an argument: -" + body);
            // The next argument is taken whatever it looks like, even with a leading dash, and ++i
            // keeps the loop from reading it as an option.
            value = args[++i];
        }
        if (setup->check) {
            if (auto reason = setup->check(*value))
                return failed(program, "valeur " + quoted(*value) + " refusée pour -" + body + " : " + *reason);
        }
        // When an option is repeated, the last value wins.
        options.*(setup->field) = *value;
    }
    // Tested after the loop, so a mistake among the options is reported in place of the version.
    if (options.version) return ParseOutcome{std::nullopt, 0, "", "ambla " AMBLA_VERSION "\n"};
    return ParseOutcome{options, 0, "", ""};
}

}  // namespace ambla::app
