/*
 * Encodes a text into a matrix of modules with qrcodegen, then draws a matrix as console lines;
 * the quiet zone exists only in the drawing, as the border.
 */
#include "app/qr.hpp"

#include <qrcodegen.hpp>

#include <exception>

namespace ambla::app {

Expected<QrMatrix> qrMatrix(std::string_view text) {
    try {
        auto code = qrcodegen::QrCode::encodeText(std::string(text).c_str(), qrcodegen::QrCode::Ecc::MEDIUM);
        const int n = code.getSize();
        QrMatrix matrix(n, std::vector<bool>(n));
        for (int y = 0; y < n; ++y) {
            // getModule takes the column first, the matrix the row first.
            for (int x = 0; x < n; ++x) matrix[y][x] = code.getModule(x, y);
        }
        return matrix;
    } catch (const std::exception& e) {
        return Error{std::string("code QR impossible : ") + e.what()};
    }
}

std::vector<std::string> renderQR(const QrMatrix& matrix, int border) {
    const int n = static_cast<int>(matrix.size());
    const int width = n + 2 * border;
    // With 21 modules and a border of 4, width is 29 and height 30, giving 15 lines; the added
    // bottom row lies outside the matrix, so dark() reads it as light.
    const int height = width % 2 == 0 ? width : width + 1;  // whole console lines
    auto dark = [&](int y, int x) {
        int row = y - border, column = x - border;
        return row >= 0 && row < n && column >= 0 && column < n && matrix[row][column];
    };
    std::vector<std::string> lines;
    for (int y = 0; y < height; y += 2) {
        // Black on white is set explicitly, so that dark modules stay dark on a console with a
        // dark background.
        std::string line = "\x1b[30;47m";
        for (int x = 0; x < width; ++x) {
            bool upper = dark(y, x), lower = dark(y + 1, x);
            line += upper && lower ? "█" : upper ? "▀" : lower ? "▄" : " ";
        }
        line += "\x1b[0m";
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace ambla::app
