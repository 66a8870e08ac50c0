/*
 * Turns the command line into a filled PadOptions, or into a text to print with an exit status.
 * Arguments are read once from left to right, and the first problem or help request ends the
 * parsing. Options build up in a local and are handed back only once the last argument has passed.
 * The layouts listed in the usage text and those accepted come from the same transport table.
 */
#include "tools/pad/pad_options.hpp"

#include <cctype>

namespace ambla::padtool {

namespace {

std::string usage(const std::string& program) {
    std::string layouts;
    for (const auto& row : ble::transportTable()) layouts += (layouts.empty() ? "" : "|") + row.ID;
    return "Usage of " + program + ":\n"
           "  -adapter string\n    \tadaptateur Bluetooth, par exemple hci1 (par défaut le premier)\n"
           "  -layout string\n    \tservices GATT du tapis : " + layouts + " (default \"pitpat\")\n"
           "  -name string\n    \tnom annoncé (default \"PITPAT-T01\")\n";
}

PadParse failed(const std::string& program, const std::string& line) {
    return PadParse{std::nullopt, 2, line + "\n" + usage(program)};
}

}  // namespace

bool isAdapterName(const std::string& text) {
    // Four to six characters leave room for one to three digits: "hci0" and "hci999" pass, "hci"
    // and "hci1000" do not.
    if (text.size() < 4 || text.size() > 6 || text.compare(0, 3, "hci") != 0) return false;
    for (std::size_t i = 3; i < text.size(); ++i) {
        // isdigit is undefined for negative values, which a plain char can hold for bytes from
        // 0x80 up.
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    }
    return true;
}

PadParse parsePadOptions(const std::vector<std::string>& args) {
    const std::string program = args.empty() ? "ambla-pad" : args[0];
    PadOptions options;
    // A pointer into the table, not a copy of the row: the options rely on the table outliving
    // them.
    options.layout = &ble::transportTable().front();
    for (std::size_t i = 1; i < args.size(); ++i) {
        std::string body = args[i];
        if (body.size() < 2 || body[0] != '-') return failed(program, "argument inattendu : " + body);
        body.erase(0, body[1] == '-' ? 2 : 1);
        if (body == "h" || body == "help") return PadParse{std::nullopt, 0, usage(program)};
        std::optional<std::string> value;
        if (auto equals = body.find('='); equals != std::string::npos) {
            // Cut at the first equals sign: "-name=a=b" gives "a=b". "-name=" gives a value that
            // is present but empty, so the next argument is not consumed.
            value = body.substr(equals + 1);
            body.resize(equals);
        }
        if (body != "layout" && body != "name" && body != "adapter") {
            return failed(program, "flag provided but not defined: -" + body);
        }
        if (!value) {
            if (i + 1 >= args.size()) return failed(program, "flag needs an argument: -" + body);
            // The next argument is taken whatever it looks like: "-name -layout" sets the name to
            // "-layout".
            value = args[++i];
        }
        if (body == "layout") {
            // The default is cleared first, so that null after the loop means no row matched.
            options.layout = nullptr;
            for (const auto& row : ble::transportTable()) {
                if (row.ID == *value) options.layout = &row;
            }
            if (!options.layout) return failed(program, "disposition inconnue : " + *value);
        } else if (body == "name") {
            // An advertisement holds 31 bytes: the name shares them with the flags and the service.
            if (value->empty() || value->size() > 20) return failed(program, "nom annoncé : 1 à 20 octets");
            options.name = *value;
        } else {
            if (!isAdapterName(*value)) return failed(program, "adaptateur invalide : " + *value + " (hci0, hci1…)");
            options.adapter = *value;
        }
    }
    return PadParse{options, 0, ""};
}

}  // namespace ambla::padtool
