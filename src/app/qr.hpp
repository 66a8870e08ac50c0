// The QR code of the banner: the module matrix of a text (level M) and its drawing with
// half-block characters, two rows of modules per console line.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/expected.hpp"

namespace ambla::app {

using QrMatrix = std::vector<std::vector<bool>>;  // [row][column], true for dark, no quiet zone

Expected<QrMatrix> qrMatrix(std::string_view text);
// Lines without indentation or line ends, each between the colour and reset sequences.
std::vector<std::string> renderQR(const QrMatrix& matrix, int border);

}  // namespace ambla::app
