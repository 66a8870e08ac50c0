#include "app/options.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace ambla::app {
namespace {

struct OptionEntry {
    const char* name;
    const char* usage;
    const char* defaultValue;
    std::string Options::*field;
    bool Options::*flag = nullptr;  // a switch: no value, or "=true"/"=false"
};

// Alphabetical: the usage listing follows this order.
const std::array<OptionEntry, 5> kOptions{{
    {"addr", "adresse d'écoute, par exemple :8080", ":8080", &Options::addr},
    {"host", "autres noms du pont acceptés dans l'en-tête Host, séparés par des virgules", "", &Options::host},
    {"name", "préfixes de nom des tapis, séparés par des virgules", "PITPAT,SUPERUN,DEERRUN", &Options::name},
    {"pairing", "« new » pour un nouveau code d'appairage, « off » pour s'en passer", "", &Options::pairing},
    {"v", "journal détaillé : tapis et navigateurs sur la sortie d'erreur", nullptr, nullptr, &Options::verbose},
}};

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
    return out;
}

ParseOutcome failed(const std::string& program, const std::string& line) {
    return ParseOutcome{std::nullopt, 2, line + "\n" + usage(program)};
}

}  // namespace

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
        if (auto equals = body.find('='); equals != std::string::npos) {
            value = body.substr(equals + 1);
            body.resize(equals);
        }
        const OptionEntry* setup = nullptr;
        for (const auto& option : kOptions) {
            if (body == option.name) setup = &option;
        }
        if (!setup) {
            if (body == "h" || body == "help") return ParseOutcome{std::nullopt, 0, usage(program)};
            return failed(program, "flag provided but not defined: -" + body);
        }
        if (setup->flag) {
            auto on = value ? parseSwitch(*value) : std::optional<bool>(true);
            if (!on)
                return failed(program, "invalid boolean value " + quoted(*value) + " for -" + body + ": parse error");
            options.*(setup->flag) = *on;
            continue;
        }
        if (!value) {
            if (i + 1 >= args.size()) return failed(program, "flag needs an argument: -" + body);
            value = args[++i];
        }
        if (setup->field == &Options::pairing && *value != "new" && *value != "off" && !value->empty()) {
            return failed(program, "invalid value " + quoted(*value) + " for flag -pairing: new ou off attendu");
        }
        options.*(setup->field) = *value;
    }
    return ParseOutcome{options, 0, ""};
}

}  // namespace ambla::app
