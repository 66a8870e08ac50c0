// The vtable slot of every declared method, read back from GCC's member pointers and compared
// with the slot the Windows metadata gives it. A missing or misplaced method shifts every later
// call to the wrong function without any compile error; this is where it shows.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "ble/winrt/abi.hpp"

namespace ambla::ble::winrt {
namespace {

// Itanium C++ ABI (which mingw's GCC follows): the pointer to a virtual member function holds
// one plus the function's byte offset in the vtable.
template <class M>
long slotOf(M member) {
    // A member pointer in this ABI is two words, the function word and an adjustment to the this
    // pointer. An ABI with another layout, such as one that uses a single word, stops the build
    // here, before the copy below could read past the argument or misread it.
    static_assert(sizeof(M) == 2 * sizeof(std::uintptr_t));
    std::uintptr_t words[2];
    // The language has no cast from a member pointer to an integer, so the bytes are copied out.
    // No object is created and no method is called, which means the check needs no running Windows
    // component.
    std::memcpy(words, &member, sizeof words);
    // The low bit tells the two cases apart: a non-virtual function is stored as its plain
    // address, which is even, while a virtual one has an odd word. The result -1 matches no
    // expected slot in the table, so a method that lost its virtual fails the test.
    if ((words[0] & 1) == 0) return -1;  // not virtual
    // Taking off the one leaves the byte offset, and dividing by the pointer size gives the index.
    // With 8-byte pointers, a first word of 49 gives 48 / 8 = slot 6. The second word plays no
    // part in the index.
    return static_cast<long>((words[0] - 1) / sizeof(void*));
}

// One row of the comparison. SLOT fills it by position, so the order of the fields must stay in
// step with the macro.
struct Slot {
    std::string method;
    // Zero-based, or -1 when slotOf finds a function that isn't virtual.
    long actual;
    long expected;
};

using DeviceOperation = IAsyncOperation<IBluetoothLEDevice*>;
using DeviceCompleted = AsyncOperationCompletedHandler<IBluetoothLEDevice*>;
using StatusOperation = IAsyncOperation<GattCommunicationStatus>;
using ServicesView = IVectorView<IGattDeviceService*>;
using GuidVector = IVector<GUID>;
using ByteReference = IReference<std::uint8_t>;
using ReceivedHandler = IBluetoothLEAdvertisementWatcher::ReceivedHandler;
using ValueChangedHandler = IGattCharacteristic::ValueChangedHandler;

// The names are turned into text as written, so a row given through an alias is reported under it,
// as in DeviceOperation::GetResults. The method must not be overloaded, because slotOf deduces its
// type from the bare &I::method.
#define SLOT(I, method, n)                     \
    Slot {                                     \
#I "::" #method, slotOf(&I::method), n \
    }

TEST(WinrtAbi, EveryMethodSitsInItsMetadataSlot) {
    // Slots 0 to 2 belong to IUnknown and 3 to 5 to IInspectable, so an interface's own methods
    // start at 6, or at 3 where it derives from IUnknown alone, as with Invoke and
    // IBufferByteAccess. A slot counts the virtual functions ahead of it, so methods without a row
    // still matter: drop one declared before Start and Start reads 16, not 17.
    const std::vector<Slot> slots = {
        SLOT(IBluetoothLEAdvertisementWatcher, AddRef, 1),
        SLOT(IBluetoothLEAdvertisementWatcher, Release, 2),
        SLOT(IBluetoothLEAdvertisementWatcher, GetTrustLevel, 5),
        SLOT(IBluetoothLEAdvertisementWatcher, get_MinSamplingInterval, 6),
        SLOT(IBluetoothLEAdvertisementWatcher, get_Status, 10),
        SLOT(IBluetoothLEAdvertisementWatcher, put_ScanningMode, 12),
        SLOT(IBluetoothLEAdvertisementWatcher, put_AdvertisementFilter, 16),
        SLOT(IBluetoothLEAdvertisementWatcher, Start, 17),
        SLOT(IBluetoothLEAdvertisementWatcher, Stop, 18),
        SLOT(IBluetoothLEAdvertisementWatcher, add_Received, 19),
        SLOT(IBluetoothLEAdvertisementWatcher, remove_Received, 20),
        SLOT(IBluetoothLEAdvertisementWatcher, add_Stopped, 21),
        SLOT(IBluetoothLEAdvertisementWatcher, remove_Stopped, 22),
        SLOT(IBluetoothLEAdvertisementReceivedEventArgs, get_RawSignalStrengthInDBm, 6),
        SLOT(IBluetoothLEAdvertisementReceivedEventArgs, get_BluetoothAddress, 7),
        SLOT(IBluetoothLEAdvertisementReceivedEventArgs, get_Advertisement, 10),
        SLOT(IBluetoothLEAdvertisementReceivedEventArgs2, get_BluetoothAddressType, 6),
        SLOT(IBluetoothLEAdvertisementReceivedEventArgs2, get_IsScanResponse, 12),
        SLOT(IBluetoothLEAdvertisement, get_LocalName, 8),
        SLOT(IBluetoothLEAdvertisement, get_ServiceUuids, 10),
        SLOT(IBluetoothLEAdvertisement, GetSectionsByType, 14),
        SLOT(IBluetoothLEAdvertisementWatcherStoppedEventArgs, get_Error, 6),
        SLOT(IBluetoothLEDeviceStatics, FromBluetoothAddressAsync, 7),
        SLOT(IBluetoothLEDeviceStatics, GetDeviceSelector, 8),
        SLOT(IBluetoothLEDeviceStatics2, FromBluetoothAddressWithBluetoothAddressTypeAsync, 12),
        SLOT(IBluetoothLEDevice, get_GattServices, 8),
        SLOT(IBluetoothLEDevice, get_ConnectionStatus, 9),
        SLOT(IBluetoothLEDevice, GetGattService, 11),
        SLOT(IBluetoothLEDevice, add_ConnectionStatusChanged, 16),
        SLOT(IBluetoothLEDevice, remove_ConnectionStatusChanged, 17),
        SLOT(IBluetoothLEDevice3, GetGattServicesWithCacheModeAsync, 9),
        SLOT(IBluetoothLEDevice3, GetGattServicesForUuidWithCacheModeAsync, 11),
        SLOT(IGattDeviceServicesResult, get_Status, 6),
        SLOT(IGattDeviceServicesResult, get_Services, 8),
        SLOT(IGattDeviceService, GetIncludedServices, 7),
        SLOT(IGattDeviceService, get_Uuid, 9),
        SLOT(IGattDeviceService3, get_Session, 7),
        SLOT(IGattDeviceService3, GetCharacteristicsWithCacheModeAsync, 12),
        SLOT(IGattDeviceService3, GetIncludedServicesForUuidWithCacheModeAsync, 18),
        SLOT(IGattCharacteristicsResult, get_Characteristics, 8),
        SLOT(IGattCharacteristic, GetDescriptors, 6),
        SLOT(IGattCharacteristic, get_CharacteristicProperties, 7),
        SLOT(IGattCharacteristic, get_Uuid, 11),
        SLOT(IGattCharacteristic, WriteValueAsync, 16),
        SLOT(IGattCharacteristic, WriteValueWithOptionAsync, 17),
        SLOT(IGattCharacteristic, WriteClientCharacteristicConfigurationDescriptorAsync, 19),
        SLOT(IGattCharacteristic, add_ValueChanged, 20),
        SLOT(IGattCharacteristic, remove_ValueChanged, 21),
        SLOT(IGattValueChangedEventArgs, get_CharacteristicValue, 6),
        SLOT(IGattSession, put_MaintainConnection, 8),
        SLOT(IGattSession, get_MaintainConnection, 9),
        SLOT(IGattSession, remove_SessionStatusChanged, 15),
        SLOT(IAsyncInfo, get_ErrorCode, 8),
        SLOT(IAsyncInfo, Cancel, 9),
        SLOT(IAsyncInfo, Close, 10),
        SLOT(IClosable, Close, 6),
        SLOT(IActivationFactory, ActivateInstance, 6),
        SLOT(IBuffer, get_Length, 7),
        SLOT(IBufferByteAccess, Buffer, 3),
        SLOT(ICryptographicBufferStatics, CreateFromByteArray, 9),
        SLOT(ICryptographicBufferStatics, ConvertBinaryToString, 16),
        SLOT(DeviceOperation, put_Completed, 6),
        SLOT(DeviceOperation, GetResults, 8),
        SLOT(StatusOperation, GetResults, 8),
        SLOT(DeviceCompleted, Invoke, 3),
        SLOT(ReceivedHandler, Invoke, 3),
        SLOT(ValueChangedHandler, Invoke, 3),
        SLOT(ServicesView, GetAt, 6),
        SLOT(ServicesView, get_Size, 7),
        SLOT(ServicesView, GetMany, 9),
        SLOT(GuidVector, GetAt, 6),
        SLOT(GuidVector, get_Size, 7),
        SLOT(GuidVector, ReplaceAll, 17),
        SLOT(ByteReference, get_Value, 6),
    };
    int wrong = 0;
    for (const auto& slot : slots) {
        // EXPECT rather than ASSERT lets the loop go on after a mismatch. One missing method shows
        // up as a run of rows that are each off by one, and the lowest failing slot of that
        // interface points to where the shift begins.
        EXPECT_EQ(slot.actual, slot.expected) << slot.method;
        // The comparison adds 1 for a mismatch and 0 for a match.
        wrong += slot.actual != slot.expected;
    }
    // Adds a closing failure with the total when any row was wrong, so a single slip can be told
    // from a broad shift. The table size is printed only in that case.
    EXPECT_EQ(wrong, 0) << "of " << slots.size() << " methods";
}

}  // namespace
}  // namespace ambla::ble::winrt
