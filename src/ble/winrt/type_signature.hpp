// Compile-time Windows Runtime type signatures and the interface identifiers derived from them.
// A generic interface instance (IAsyncOperation<BluetoothLEDevice>, ...) has no identifier of its
// own in any header we use: it is the name-based UUID (version 5, SHA-1) of its signature text
// in the Windows Runtime namespace 11f47ad5-7b73-42c0-abae-878b1e16adee. Portable on purpose:
// the Linux unit tests check the derivation against published identifiers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/text.hpp"

namespace ambla::ble::winrt {

// A GUID in its in-memory field layout (Data1..Data4), as Windows lays it out.
struct Guid {
    std::uint32_t data1 = 0;
    std::uint16_t data2 = 0;
    std::uint16_t data3 = 0;
    std::array<std::uint8_t, 8> data4{};

    constexpr bool operator==(const Guid&) const = default;
};

// A fixed-size text that constant expressions can build by concatenation.
template <std::size_t N>
struct Text {
    std::array<char, N> chars{};

    constexpr Text() = default;
    constexpr Text(const char (&literal)[N + 1]) {
        for (std::size_t i = 0; i < N; ++i) chars[i] = literal[i];
    }
    static constexpr std::size_t size() { return N; }
    constexpr std::string_view view() const { return {chars.data(), N}; }
};
template <std::size_t M>
Text(const char (&)[M]) -> Text<M - 1>;

template <std::size_t A, std::size_t B>
constexpr Text<A + B> operator+(const Text<A>& a, const Text<B>& b) {
    Text<A + B> out;
    for (std::size_t i = 0; i < A; ++i) out.chars[i] = a.chars[i];
    for (std::size_t i = 0; i < B; ++i) out.chars[A + i] = b.chars[i];
    return out;
}
template <std::size_t A, std::size_t M>
constexpr auto operator+(const Text<A>& a, const char (&b)[M]) {
    return a + Text<M - 1>(b);
}
template <std::size_t M, std::size_t B>
constexpr auto operator+(const char (&a)[M], const Text<B>& b) {
    return Text<M - 1>(a) + b;
}

namespace detail {

constexpr std::uint8_t hexValue(char c) {
    const int value = hexDigitValue(c);
    if (value < 0) throw "not a hexadecimal digit";  // in a constant expression: a compile error
    return static_cast<std::uint8_t>(value);
}

// SHA-1 (FIPS 180-4) over bytes known at compile time.
template <std::size_t N>
constexpr std::array<std::uint8_t, 20> sha1(const std::array<std::uint8_t, N>& message) {
    constexpr std::size_t padded = ((N + 8) / 64 + 1) * 64;
    std::array<std::uint8_t, padded> block{};
    for (std::size_t i = 0; i < N; ++i) block[i] = message[i];
    block[N] = 0x80;
    const std::uint64_t bits = static_cast<std::uint64_t>(N) * 8;
    for (int i = 0; i < 8; ++i) block[padded - 1 - i] = static_cast<std::uint8_t>(bits >> (8 * i));

    std::uint32_t h[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
    auto rotl = [](std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); };
    for (std::size_t offset = 0; offset < padded; offset += 64) {
        std::uint32_t w[80] = {};
        for (int t = 0; t < 16; ++t) {
            w[t] = static_cast<std::uint32_t>(block[offset + 4 * t]) << 24 |
                   static_cast<std::uint32_t>(block[offset + 4 * t + 1]) << 16 |
                   static_cast<std::uint32_t>(block[offset + 4 * t + 2]) << 8 |
                   static_cast<std::uint32_t>(block[offset + 4 * t + 3]);
        }
        for (int t = 16; t < 80; ++t) w[t] = rotl(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        for (int t = 0; t < 80; ++t) {
            std::uint32_t f, k;
            if (t < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999u;
            } else if (t < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1u;
            } else if (t < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDCu;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6u;
            }
            std::uint32_t temp = rotl(a, 5) + f + e + k + w[t];
            e = d;
            d = c;
            c = rotl(b, 30);
            b = a;
            a = temp;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    }
    std::array<std::uint8_t, 20> digest{};
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 4; ++j) digest[4 * i + j] = static_cast<std::uint8_t>(h[i] >> (24 - 8 * j));
    }
    return digest;
}

constexpr Guid guidFromBigEndian(const std::uint8_t* b) {
    Guid g;
    g.data1 = static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
              static_cast<std::uint32_t>(b[2]) << 8 | b[3];
    g.data2 = static_cast<std::uint16_t>(b[4] << 8 | b[5]);
    g.data3 = static_cast<std::uint16_t>(b[6] << 8 | b[7]);
    for (int i = 0; i < 8; ++i) g.data4[i] = b[8 + i];
    return g;
}

}  // namespace detail

// "a6ac336f-f3d3-4297-8d6c-c81ea6623f40" (36 characters, any letter case).
constexpr Guid parseGuid(std::string_view text) {
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') {
        throw "not a GUID text";
    }
    std::uint8_t bytes[16] = {};
    std::size_t n = 0;
    for (std::size_t i = 0; i < 36; ++i) {
        if (text[i] == '-') continue;
        std::uint8_t digit = detail::hexValue(text[i]);
        bytes[n / 2] = static_cast<std::uint8_t>(bytes[n / 2] | (n % 2 == 0 ? digit << 4 : digit));
        ++n;
    }
    return detail::guidFromBigEndian(bytes);
}

// The identifier of a parameterized type from its signature text.
template <std::size_t N>
constexpr Guid guidFromSignature(const Text<N>& signature) {
    // The namespace's bytes in network order, then the signature's UTF-8 bytes.
    constexpr std::uint8_t ns[16] = {0x11, 0xf4, 0x7a, 0xd5, 0x7b, 0x73, 0x42, 0xc0,
                                     0xab, 0xae, 0x87, 0x8b, 0x1e, 0x16, 0xad, 0xee};
    std::array<std::uint8_t, 16 + N> message{};
    for (std::size_t i = 0; i < 16; ++i) message[i] = ns[i];
    for (std::size_t i = 0; i < N; ++i) message[16 + i] = static_cast<std::uint8_t>(signature.chars[i]);
    auto digest = detail::sha1(message);
    digest[6] = static_cast<std::uint8_t>((digest[6] & 0x0F) | 0x50);  // version 5
    digest[8] = static_cast<std::uint8_t>((digest[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return detail::guidFromBigEndian(digest.data());
}

// Signature pieces. GUID texts inside signatures are lower case and in braces.
template <std::size_t N>
constexpr Text<N + 2> braced(const Text<N>& guidText) {
    Text<N + 2> out;
    out.chars[0] = '{';
    for (std::size_t i = 0; i < N; ++i) {
        char c = guidText.chars[i];
        out.chars[1 + i] = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    out.chars[N + 1] = '}';
    return out;
}

// rc(Full.Class.Name;{default-interface-iid})
template <std::size_t C, std::size_t I>
constexpr auto runtimeClassSignature(const Text<C>& className, const Text<I>& defaultIid) {
    return "rc(" + className + ";" + braced(defaultIid) + ")";
}

// enum(Full.Enum.Name;i4)
template <std::size_t E>
constexpr auto enumSignature(const Text<E>& enumName) {
    return "enum(" + enumName + ";i4)";
}

// pinterface({generic-iid};arg;arg...)
template <std::size_t G, std::size_t... A>
constexpr auto instanceSignature(const Text<G>& genericIid, const Text<A>&... arguments) {
    return "pinterface(" + braced(genericIid) + ((";" + arguments) + ...) + ")";
}

}  // namespace ambla::ble::winrt
