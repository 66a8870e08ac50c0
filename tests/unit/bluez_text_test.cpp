// BlueZ's texts turned into the central's values; no bus needed.
#include <gtest/gtest.h>

#include "ble/bluez/bluez_text.hpp"

namespace ambla::ble::bluez {
namespace {

// propertyBits folds BlueZ's flag texts into one mask, one bit for each text it knows. The order
// of the texts does not matter, and an empty list gives 0.
TEST(BluezText, FlagsBecomeGattPropertyBits) {
    struct Case {
        std::vector<std::string> flags;
        std::uint32_t bits;
    };
    const Case cases[] = {
        {{}, 0},
        {{"notify"}, kPropNotify},
        {{"indicate"}, kPropIndicate},
        {{"write-without-response", "write"}, kPropWriteWithoutResponse | kPropWrite},
        {{"read", "write", "notify"}, 0x02 | kPropWrite | kPropNotify},
        // Extended and security flags have no bit of their own in the declaration.
        {{"encrypt-write", "reliable-write", "write"}, kPropWrite},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(propertyBits(c.flags), c.bits) << ::testing::PrintToString(c.flags);
    }
}

TEST(BluezText, AddressesKeepTheirTypeAndRejectMalformedText) {
    // The second argument alone decides the random flag; the digits come in lower case and text()
    // gives them back in upper case.
    const auto random = parseAddress("c4:7c:8d:6a:0f:e1", "random");
    ASSERT_TRUE(random);
    EXPECT_EQ(random->text(), "C4:7C:8D:6A:0F:E1");
    EXPECT_TRUE(random->random);
    const auto publicAddress = parseAddress("00:1A:7D:DA:71:13", "public");
    ASSERT_TRUE(publicAddress);
    EXPECT_FALSE(publicAddress->random);
    // In turn: nothing at all, five pairs, the wrong separator, a digit that is not hexadecimal,
    // and one digit too many, which a parser content with the first six pairs would let through.
    for (const char* bad : {"", "00:1A:7D:DA:71", "00-1A-7D-DA-71-13", "00:1A:7D:DA:71:1G", "00:1A:7D:DA:71:133"}) {
        EXPECT_FALSE(parseAddress(bad, "public")) << bad;
    }
}

TEST(BluezText, HandlesComeFromTheLastPathElement) {
    // The digits are hexadecimal: 001a is 0x1a, or 26. In the next path the service's 001a must
    // give way to the characteristic's 001c.
    EXPECT_EQ(handleFromPath("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF/service001a"), 0x1au);
    EXPECT_EQ(handleFromPath("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF/service001a/char001c"), 0x1cu);
    // A device path ends in hexadecimal digits too, so trailing digits are not enough: the element
    // must also be of a kind that carries a handle.
    EXPECT_FALSE(handleFromPath("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF"));
    EXPECT_FALSE(handleFromPath("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF/service"));
}

TEST(BluezText, AliasStandsForTheNameUnlessItIsTheAddress) {
    EXPECT_EQ(advertisedName(std::string("PITPAT-T01"), std::string("Tapis"), "AA:BB:CC:DD:EE:FF"), "PITPAT-T01");
    EXPECT_EQ(advertisedName(std::nullopt, std::string("Tapis du salon"), "AA:BB:CC:DD:EE:FF"), "Tapis du salon");
    // BlueZ fills the alias with the address, written with dashes, when a device has no name. The
    // comparison therefore disregards separators and letter case, and the result is empty.
    EXPECT_EQ(advertisedName(std::nullopt, std::string("AA-BB-CC-DD-EE-FF"), "AA:BB:CC:DD:EE:FF"), "");
    EXPECT_EQ(advertisedName(std::nullopt, std::string("aa-bb-cc-dd-ee-ff"), "AA:BB:CC:DD:EE:FF"), "");
    EXPECT_EQ(advertisedName(std::nullopt, std::nullopt, "AA:BB:CC:DD:EE:FF"), "");
}

TEST(BluezText, ErrorsReadInFrenchAndKeepBluezWords) {
    EXPECT_EQ(describeError("org.bluez.Error.Failed", "le-connection-abort-by-local"),
              "échec signalé par BlueZ : le-connection-abort-by-local");
    EXPECT_EQ(describeError("org.freedesktop.DBus.Error.ServiceUnknown", "The name org.bluez was not provided"),
              "bluetoothd ne tourne pas (le service org.bluez est absent du bus système)");
    // NoReply covers two situations, a timeout and a peer that left the bus; the message text
    // tells them apart.
    EXPECT_EQ(describeError("org.freedesktop.DBus.Error.NoReply", "Method call timed out"),
              "BlueZ n'a pas répondu à temps");
    EXPECT_EQ(describeError("org.freedesktop.DBus.Error.NoReply",
                            "Message recipient disconnected from message bus without replying"),
              "bluetoothd a quitté le bus sans répondre");
    // For an unknown error name the message is dropped and the name itself is shown.
    EXPECT_EQ(describeError("com.example.Odd", "whatever"), "erreur D-Bus com.example.Odd");
}

}  // namespace
}  // namespace ambla::ble::bluez
