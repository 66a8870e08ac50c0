/*
 * Checks the file's privacy, then reads its first line, and goes on to draw, write and return a
 * new code when that line gives none or when renewal skips the reading.
 */
#include "app/pairing_store.hpp"

#include <array>
#include <fstream>

#include "app/platform.hpp"
#include "channel/pairing.hpp"
#include "common/log.hpp"

namespace ambla::app {

Expected<std::string> loadPairingCode(const std::filesystem::path& folder, bool renew) {
    const std::filesystem::path file = folder / kPairingFileName;
    if (!renew) {
        auto privacy = keepFilePrivate(file);
        // A failed check ends the load: the file is neither read nor replaced by a new code.
        if (!privacy) return Error{"code d'appairage : " + privacy.error().message};
        if (*privacy == FilePrivacy::madePrivate)
            logLine("code d'appairage : " + file.string() +
                        " était lisible par d'autres comptes ; il est désormais réservé au propriétaire",
                    LogSource::pairing);
        std::ifstream in(file, std::ios::binary);
        std::string text;
        if (in && std::getline(in, text)) {
            if (auto code = normalizePairingCode(text)) return *code;
        }
    }
    std::array<std::uint8_t, 5> random{};
    if (!secureRandom(random)) return Error{"code d'appairage : source aléatoire du système indisponible"};
    std::string code = pairingCodeFromRandom(random);
    // The file holds the display form, which normalizePairingCode has to accept at the next start,
    // or a new code would replace this one.
    std::string error = writePrivateFile(file, displayPairingCode(code) + "\n");
    if (!error.empty()) return Error{"code d'appairage : écriture de " + file.string() + " impossible : " + error};
    return code;
}

}  // namespace ambla::app
