#include "app/banner.hpp"

#include <cstdio>

#include "app/addresses.hpp"
#include "app/platform.hpp"
#include "app/qr.hpp"
#include "channel/pairing.hpp"

namespace ambla::app {
namespace {

// The drawing, or nothing when the output is no terminal or the text cannot be encoded.
std::optional<std::string> qrDrawing(const std::string& text, bool terminal) {
    if (!terminal) return std::nullopt;
    auto matrix = qrMatrix(text);
    if (!matrix) return std::nullopt;
    std::string out;
    for (const auto& line : renderQR(*matrix, 4)) out += "  " + line + "\n";
    return out;
}

}  // namespace

std::string bannerText(const BannerInputs& in) {
    const std::string port = std::to_string(in.port);
    std::string out;
    out += "\n  Ambla " AMBLA_VERSION " — pont Bluetooth\n\n";
    out += "  Sur cet ordinateur : http://localhost:" + port + "\n";
    const std::string bluetooth = in.simulation ? "  Bluetooth : simulation — " : "  Bluetooth : ";
    if (in.state.Available) {
        out += bluetooth + (in.simulation ? *in.simulation : "prêt") + "\n";
    } else {
        out += bluetooth + "INDISPONIBLE — " + in.state.Error + "\n";
        out += "  L'interface reste utilisable en mode démonstration.\n";
    }
    if (!in.fitness.empty()) out += "  Applis de sport et montres : " + in.fitness + "\n";
    if (!in.loopbackOnly) {
        out += "  Le téléphone doit être sur le même Wi-Fi.\n";
        if (in.firewallLine) out += std::string(in.firewallLine) + "\n";
    }
    // Shown even when only this computer listens: a name given with -host may still lead here.
    if (!in.pairingCode.empty()) out += "  Code d'appairage des téléphones : " + in.pairingCode + "\n";
    out += "  Ctrl+C pour arrêter.\n";
    if (in.loopbackOnly) {
        // No address of the network would answer: offering one (or its code) would mislead.
        out += "\n  Écoute limitée à cet ordinateur : un téléphone ne peut pas joindre la page (-addr :" + port +
               " pour l'ouvrir au réseau).\n";
        return out;
    }
    if (in.urls.empty()) {
        out += "\n  Aucune adresse réseau privée trouvée : ouvre localhost sur cet ordinateur.\n";
        return out;
    }
    // The first address carries the code in its fragment: scanned or opened, it pairs the phone.
    const std::string& first = in.urls.front();
    auto paired = [&](const std::string& url) {
        return in.pairingCode.empty() ? url : withPairingCode(url, in.pairingCode);
    };
    const std::string firstPaired = paired(first);
    if (auto drawing = qrDrawing(firstPaired, in.terminal)) {
        out += "\n  Depuis le téléphone, scanne ce code (ou tape " + firstPaired + ") :\n\n" + *drawing;
    } else {
        // A journal or a file: no drawing, so the address and the code are written out as text.
        out += "\n  Depuis le téléphone, ouvre :\n\n    " + firstPaired + "\n";
        if (!in.pairingCode.empty())
            out += "\n  ou ouvre " + first + " et saisis le code " + in.pairingCode + ".\n";
    }
    if (in.urls.size() > 1) {
        out += "\n  Autres adresses : ";
        for (std::size_t i = 1; i < in.urls.size(); ++i) {
            if (i > 1) out += ", ";
            out += paired(in.urls[i]);
        }
        out += "\n";
    }
    out += "\n";
    return out;
}

std::string withPairingCode(const std::string& url, const std::string& shownCode) {
    return url + "/#code=" + shownCode;
}

void banner(unsigned port, const ble::BleState& state, bool loopbackOnly, std::optional<std::string> simulation,
            const std::string& pairingCode, const std::string& fitness) {
    std::vector<std::string> urls = loopbackOnly ? std::vector<std::string>{} : localURLs(port);
    std::string shown = pairingCode.empty() ? "" : displayPairingCode(pairingCode);
    BannerInputs inputs{port,           state,        std::move(urls),       isTerminal(),
                        firewallLine(), loopbackOnly, std::move(simulation), shown, fitness};
    std::string text = bannerText(inputs);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace ambla::app
