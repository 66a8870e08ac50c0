// The identifiers of generic Windows Runtime interfaces, derived from their signatures at
// compile time, against values published by Microsoft's and others' headers. Portable, so it
// runs with the Linux suites; the Windows build also checks its own instances by static_assert.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "ble/winrt/type_signature.hpp"

namespace ambla::ble::winrt {
namespace {

// Writes a Guid in lower case, the form the published values are compared in. The buffer holds 32
// hexadecimal digits, 4 hyphens and the terminating zero, 37 characters in all.
std::string text(const Guid& g) {
    char out[37];
    std::snprintf(out, sizeof out, "%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x", g.data1, g.data2, g.data3,
                  g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
    return out;
}

// These first constants identify the generic interfaces before any type argument is applied.
// instanceSignature puts one of them, in braces, ahead of the signatures of the arguments, and the
// hash of that whole text gives the identifier of the instance.
constexpr auto kAsyncOperation = Text("9fc2b0bb-e446-44e2-aa61-9cab8f636af2");
constexpr auto kCompletedHandler = Text("fcdcf02c-e5d8-4478-915a-4d90b74b83a5");
constexpr auto kTypedEventHandler = Text("9de1c534-6ae1-11e0-84e1-18a905bcc53f");
constexpr auto kVectorView = Text("bbe1fa4c-b0e3-4583-baef-1f1b2e483e56");
constexpr auto kVector = Text("913337e9-11a1-4345-a3a2-4e7f956e222d");
constexpr auto kIterable = Text("faa585ea-6214-4217-afda-7f46de5869b3");
constexpr auto kKeyValuePair = Text("02b51929-c1c4-4a7e-8940-0312b5c18500");
constexpr auto kReference = Text("61c17706-2d65-11e0-9ae8-d48564015472");

// A runtime class is described by its full name together with the identifier of its default
// interface. Both are part of the hashed text, so both must be exact.
constexpr auto kDevice = runtimeClassSignature(Text("Windows.Devices.Bluetooth.BluetoothLEDevice"),
                                               Text("b5ee2f7b-4ad8-4642-ac48-80a0b500e887"));
constexpr auto kAdapter = runtimeClassSignature(Text("Windows.Devices.Bluetooth.BluetoothAdapter"),
                                                Text("7974f04c-5f7a-4a34-9225-a855f84b1a8b"));
constexpr auto kServicesResult =
    runtimeClassSignature(Text("Windows.Devices.Bluetooth.GenericAttributeProfile.GattDeviceServicesResult"),
                          Text("171dd3ee-016d-419d-838a-576cf475a3d8"));
// An enumeration takes only its name here: it has no interface, so there is no identifier to give.
constexpr auto kGattStatus =
    enumSignature(Text("Windows.Devices.Bluetooth.GenericAttributeProfile.GattCommunicationStatus"));
// The watcher and the event arguments below are the two type arguments of one event handler,
// sender first. Swapping them would give another text and so another identifier.
constexpr auto kWatcher =
    runtimeClassSignature(Text("Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementWatcher"),
                          Text("a6ac336f-f3d3-4297-8d6c-c81ea6623f40"));
constexpr auto kReceived =
    runtimeClassSignature(Text("Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementReceivedEventArgs"),
                          Text("27987ddf-e596-41be-8d43-9e6731d4a913"));
constexpr auto kCharacteristic =
    runtimeClassSignature(Text("Windows.Devices.Bluetooth.GenericAttributeProfile.GattCharacteristic"),
                          Text("59cb50c1-5934-4f68-a198-eb864fa44e6b"));
constexpr auto kValueChanged =
    runtimeClassSignature(Text("Windows.Devices.Bluetooth.GenericAttributeProfile.GattValueChangedEventArgs"),
                          Text("d21bdb54-06e3-4ed8-a263-acfac8ba7313"));
// A structure's signature lists its name and then its field types. TimeSpan has a single field, a
// 64-bit integer, written i8.
constexpr auto kTimeSpan = Text("struct(Windows.Foundation.TimeSpan;i8)");

// One row of the table: a label, the signature text that was hashed, the identifier derived from
// it and the one it must equal.
struct Case {
    const char* what;
    // Text has a different type for each length, so the signature is copied into a string to let
    // rows of different lengths share one array.
    std::string signature;
    Guid computed;
    const char* published;
};

// N is deduced from the signature, so a row is written without counting characters. The text is
// kept beside its hash because a wrong hash alone would not show which part of the signature was
// off.
template <std::size_t N>
Case entry(const char* what, const Text<N>& signature, const char* published) {
    return {what, std::string(signature.view()), guidFromSignature(signature), published};
}

TEST(WinrtSignature, DerivedIdentifiersMatchThePublishedOnes) {
    // The rows cover the kinds of argument one by one: basic types, strings, a structure, classes,
    // an enumeration, a bare interface, instances nested in instances, and handlers or pairs with
    // two arguments. A failing row thus points to the builder of that kind.
    const Case cases[] = {
        entry("IAsyncOperation<Boolean>", instanceSignature(kAsyncOperation, Text("b1")),
              "cdb5efb3-5788-509d-9be1-71ccb8a3362a"),
        entry("AsyncOperationCompletedHandler<Boolean>", instanceSignature(kCompletedHandler, Text("b1")),
              "c1d3d1a2-ae17-5a5f-b5a2-bdcc8844889a"),
        entry("IVectorView<String>", instanceSignature(kVectorView, Text("string")),
              "2f13c006-a03a-5f69-b090-75a43e33423e"),
        entry("IIterable<String>", instanceSignature(kIterable, Text("string")),
              "e2fcc7c1-3bfc-5a0b-b2b0-72e769d1cb7e"),
        entry("IVector<String>", instanceSignature(kVector, Text("string")), "98b9acc1-4b56-532e-ac73-03d5291cca90"),
        entry("IAsyncOperation<IReference<TimeSpan>>",
              instanceSignature(kAsyncOperation, instanceSignature(kReference, kTimeSpan)),
              "24a901ad-910f-5c0f-b23c-67007577a558"),
        entry("IIterable<IKeyValuePair<String, IBuffer>>",
              instanceSignature(kIterable, instanceSignature(kKeyValuePair, Text("string"),
                                                             braced(Text("905a0fe0-bc53-11df-8c49-001e4fc686da")))),
              "3c9ffa92-5123-5ac4-b111-03c215f0c51c"),
        entry("IAsyncOperation<BluetoothAdapter>", instanceSignature(kAsyncOperation, kAdapter),
              "46fce70c-6c07-5a3a-b775-26f99402553f"),
        entry("IAsyncOperation<BluetoothLEDevice>", instanceSignature(kAsyncOperation, kDevice),
              "375f9d67-74a2-5f91-a11d-169093718d41"),
        entry("AsyncOperationCompletedHandler<BluetoothLEDevice>", instanceSignature(kCompletedHandler, kDevice),
              "9156b79f-c54a-5277-8f8b-d2cc43c7e004"),
        entry("IAsyncOperation<GattDeviceServicesResult>", instanceSignature(kAsyncOperation, kServicesResult),
              "e7c667f6-e874-500f-86ff-760ca6f07a58"),
        entry("IAsyncOperation<GattCommunicationStatus>", instanceSignature(kAsyncOperation, kGattStatus),
              "3ff69516-1bfb-52e9-9ee6-e5cdb78e1683"),
        entry("AsyncOperationCompletedHandler<GattCommunicationStatus>",
              instanceSignature(kCompletedHandler, kGattStatus), "2154117a-978d-59db-99cf-6b690cb3389b"),
        entry("TypedEventHandler<Watcher, ReceivedEventArgs>",
              instanceSignature(kTypedEventHandler, kWatcher, kReceived), "90eb4eca-d465-5ea0-a61c-033c8c5ecef2"),
        entry("TypedEventHandler<GattCharacteristic, GattValueChangedEventArgs>",
              instanceSignature(kTypedEventHandler, kCharacteristic, kValueChanged),
              "c1f420f6-6292-5760-a2c9-9ddf98683cfc"),
        entry("IVector<Guid>", instanceSignature(kVector, Text("g16")), "482e676d-b913-5ec1-afa8-5f96922e94ae"),
        entry("IReference<UInt8>", instanceSignature(kReference, Text("u1")), "e5198cc8-2873-55f5-b0a1-84ff9e4aad62"),
    };
    // EXPECT lets the loop go on after a mismatch. When several rows fail together, what they have
    // in common narrows down the cause.
    for (const auto& c : cases) {
        EXPECT_EQ(text(c.computed), c.published) << c.what << "\n  " << c.signature;
    }
}

TEST(WinrtSignature, TheClassNameIsHashedByteForByte) {
    // One letter's case, or the interface identifier where the default interface's class
    // belongs, and the identifier is another one: the runtime then answers E_NOINTERFACE.
    const auto wrongCase =
        instanceSignature(kAsyncOperation, runtimeClassSignature(Text("Windows.Devices.Bluetooth.BluetoothLeDevice"),
                                                                 Text("b5ee2f7b-4ad8-4642-ac48-80a0b500e887")));
    // braced gives the bare interface form, the identifier in braces without a class name. It is
    // the right form for an argument that is itself an interface, such as IBuffer in the table
    // above, but not for a class.
    const auto interfaceOnly = instanceSignature(kAsyncOperation, braced(Text("b5ee2f7b-4ad8-4642-ac48-80a0b500e887")));
    // This is the value the table above expects for the correct BluetoothLEDevice signature, so
    // each of the two texts differs from a matching one by a single mistake.
    EXPECT_NE(text(guidFromSignature(wrongCase)), "375f9d67-74a2-5f91-a11d-169093718d41");
    EXPECT_NE(text(guidFromSignature(interfaceOnly)), "375f9d67-74a2-5f91-a11d-169093718d41");
    // Fixes the exact text that is hashed: braces around each identifier, semicolons between the
    // parts, no spaces. One additional character would change every derived identifier.
    EXPECT_EQ(interfaceOnly.view(),
              "pinterface({9fc2b0bb-e446-44e2-aa61-9cab8f636af2};{b5ee2f7b-4ad8-4642-ac48-80a0b500e887})");
}

TEST(WinrtSignature, GuidTextsParseToTheirFields) {
    // Mixes upper and lower case on purpose: both must parse to the same digits, A6AC336F giving
    // 0xa6ac336f.
    const Guid g = parseGuid("A6AC336F-f3d3-4297-8d6c-c81ea6623f40");
    EXPECT_EQ(g.data1, 0xa6ac336fu);
    EXPECT_EQ(g.data2, 0xf3d3u);
    EXPECT_EQ(g.data3, 0x4297u);
    // Covers the last eight bytes, which are not compared field by field, and shows that the
    // upper-case input comes back in lower case.
    EXPECT_EQ(text(g), "a6ac336f-f3d3-4297-8d6c-c81ea6623f40");
}

}  // namespace
}  // namespace ambla::ble::winrt
