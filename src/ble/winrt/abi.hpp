// Our own declarations of the Windows Runtime interfaces the Bluetooth backend calls, at the
// binary level: no SDK or C++/WinRT projection is used.
//
// Why by hand: the Windows build is cross-compiled on Debian with mingw-w64, whose headers (10.0)
// stop at Windows.Foundation and Windows.Storage (no Windows.Devices.Bluetooth), and C++/WinRT
// needs the Windows SDK's metadata files and its code generator, neither of which Debian has.
// The few interfaces we call are therefore declared here from their published metadata, and a
// test (tests/windows) checks every vtable slot and interface id against the expected values. Each interface lists every method in
// metadata order, since the vtable slot is the position in that order (deprecated methods
// included). Runtime-class interfaces start after IInspectable's six slots, delegates and
// IBufferByteAccess after IUnknown's three. Overloads get distinct names and no interface has
// a virtual destructor, so that GCC lays out the vtable exactly in declaration order; the slot
// self-test in tests/windows checks this against the expected numbers.
#pragma once

#include <windows.h>
#include <inspectable.h>

#include <cstdint>

#include "ble/winrt/type_signature.hpp"

namespace ambla::ble::winrt {

// Gives C++ callers typed access to Bluetooth scanning, device lookup, GATT calls and byte
// buffers. A watcher reports advertisements; a device lookup and the service, characteristic and
// write calls hand back an asynchronous operation, whose handler signals when its result can be
// fetched. Interfaces carry an identifier and a signature text, and a generic instance derives its
// identifier at compile time from the signatures of its arguments. Newer members of a class sit on
// separate interfaces reached by QueryInterface. The assertions at the end stop the build when a
// derived identifier differs from its expected value.
constexpr GUID toGUID(const Guid& g) {
    // The last member of GUID is a built-in array, which cannot be initialised from another array
    // object, so its eight bytes are listed one by one. Staying constexpr lets iidOf be a
    // compile-time constant.
    return GUID{g.data1,
                g.data2,
                g.data3,
                {g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]}};
}
// Takes the interface type itself, not a pointer to it: iidOf<IClosable>. The type needs a static
// iid member, so a platform interface such as IInspectable does not compile here.
template <class I>
inline constexpr GUID iidOf = toGUID(I::iid);

// Enums travel as 32-bit integers; [Flags] enums as unsigned ones.
enum class AsyncStatus : std::int32_t { Started = 0, Completed = 1, Canceled = 2, Error = 3 };
// Cached lets Windows answer from what it remembers of the device's GATT table; Uncached asks the
// device over the air, which is slower but sees a layout that has changed.
enum class BluetoothCacheMode : std::int32_t { Cached = 0, Uncached = 1 };
enum class BluetoothConnectionStatus : std::int32_t { Disconnected = 0, Connected = 1 };
// The 48 address bits do not tell a public address from a random one, so the type travels beside
// them: read from IBluetoothLEAdvertisementReceivedEventArgs2, passed to the typed lookup of
// IBluetoothLEDeviceStatics2.
enum class BluetoothAddressType : std::int32_t { Public = 0, Random = 1, Unspecified = 2 };
// A passive scan listens to advertisements; an active one also asks for scan responses, where some
// peripherals put their name.
enum class BluetoothLEScanningMode : std::int32_t { Passive = 0, Active = 1, None = 2 };
// Reported through the watcher's Stopped event. Success there means the scan ended without a
// fault, so the event by itself is not a failure.
enum class BluetoothError : std::int32_t {
    Success = 0,
    RadioNotAvailable = 1,
    ResourceInUse = 2,
    DeviceNotConnected = 3,
    OtherError = 4,
    DisabledByPolicy = 5,
    NotSupported = 6,
    DisabledByUser = 7,
    ConsentRequired = 8,
    TransportNotSupported = 9,
};
// The outcome of the radio exchange, separate from the HRESULT of the call: GetResults can return
// S_OK and still deliver Unreachable. Both need a check before the rest of a result is used.
enum class GattCommunicationStatus : std::int32_t { Success = 0, Unreachable = 1, ProtocolError = 2, AccessDenied = 3 };
// The acknowledged write is the zero value, so a zero-initialised option asks for a response from
// the peripheral.
enum class GattWriteOption : std::int32_t { WriteWithResponse = 0, WriteWithoutResponse = 1 };
// The numbers are the bits of the standard client configuration descriptor: 1 turns notifications
// on, 2 indications, and 0 turns both off.
enum class GattClientCharacteristicConfigurationDescriptorValue : std::int32_t { None = 0, Notify = 1, Indicate = 2 };

using Boolean = std::uint8_t;  // one byte on the wire
// Filled in by an add_ method and handed back by value to the matching remove_ method. It has to
// be kept for as long as the handler is registered, since it is what identifies the registration.
struct EventToken {
    std::int64_t value = 0;
};
// One second is 10,000,000 ticks and one millisecond 10,000, so a std::chrono value must be
// converted to units of 100 ns before it is passed.
struct TimeSpan {
    std::int64_t ticks = 0;  // 100 ns
};
// The unit is the same as in TimeSpan: two timestamps 5,000,000 ticks apart are half a second
// apart.
struct DateTime {
    std::int64_t ticks = 0;  // 100 ns since 1601
};

// ---- Signatures of generic arguments --------------------------------------------------------

template <class T>
struct Signature;  // no signature: no parameterized identifier, a compile error
// Interfaces travel as pointers, so generic arguments are written as pointers too. This drops the
// pointer and takes the signature of the interface, which for a runtime class's default interface
// is that of the class.
template <class I>
struct Signature<I*> {
    static constexpr auto value = I::signature;
};
// The platform's IInspectable has no signature member, so the pointer rule above would fail on it.
// This full specialization wins over that rule and supplies the type system's fixed text;
// StatusChangedHandler needs it for its second argument.
template <>
struct Signature<IInspectable*> {
    static constexpr auto value = Text("cinterface(IInspectable)");
};
// GUID is a plain value here, needed for the IVector<GUID> that lists advertised service UUIDs.
template <>
struct Signature<GUID> {
    static constexpr auto value = Text("g16");
};
// Needed for IReference<std::uint8_t>, the boxed protocol error. Boolean is an alias of the same
// C++ type and therefore selects this specialization too, although the type system gives booleans
// a different text.
template <>
struct Signature<std::uint8_t> {
    static constexpr auto value = Text("u1");
};
// An enum enters a signature under its full Windows Runtime name, not its C++ name. Renaming the
// C++ type changes nothing, but altering the text changes the identifiers of the write operation
// and its handler.
template <>
struct Signature<GattCommunicationStatus> {
    static constexpr auto value =
        enumSignature(Text("Windows.Devices.Bluetooth.GenericAttributeProfile.GattCommunicationStatus"));
};

// A runtime class's default interface: its own identifier, and the class's signature that a
// generic instance over the class is derived from.
#define AMBLA_WINRT_DEFAULT_INTERFACE(className, iidText)                                    \
    static constexpr Guid iid = parseGuid(iidText);                                          \
    static constexpr auto signature = runtimeClassSignature(Text(className), Text(iidText)); \
    static constexpr const wchar_t* runtimeClass = L"" className
// For interfaces that are not the default interface of a runtime class: the signature is just the
// identifier in braces, and there is no class name. The last declaration leaves out its semicolon,
// which the place of use supplies.
#define AMBLA_WINRT_INTERFACE(iidText)              \
    static constexpr Guid iid = parseGuid(iidText); \
    static constexpr auto signature = braced(Text(iidText))
// The signature comes first because the identifier is computed from it. The variable arguments
// take one signature for IVector and two for TypedEventHandler. The result is a name-based UUID of
// version 5, which is why the third group of the values checked at the end begins with 5.
#define AMBLA_WINRT_GENERIC(genericIid, ...)                                            \
    static constexpr auto signature = instanceSignature(Text(genericIid), __VA_ARGS__); \
    static constexpr Guid iid = guidFromSignature(signature)

// Methods return an HRESULT and deliver results through pointers. The calling convention matters
// on 32-bit x86, where a mismatch would unbalance the stack. The macro is undefined again after
// the last interface, so it does not leak into files that include this one.
#define AMBLA_M virtual HRESULT STDMETHODCALLTYPE

// ---- Windows.Foundation ------------------------------------------------------------------------

template <class T>
struct IAsyncOperation;

// Implemented by the caller, not by Windows. The object's QueryInterface has to answer for this
// derived identifier as well as for IUnknown.
template <class T>
struct AsyncOperationCompletedHandler : IUnknown {
    AMBLA_WINRT_GENERIC("fcdcf02c-e5d8-4478-915a-4d90b74b83a5", Signature<T>::value);
    // The status says how the operation ended; results are there to fetch on Completed. The
    // operation pointer is borrowed for the call, so code that keeps it afterwards must add a
    // reference.
    AMBLA_M Invoke(IAsyncOperation<T>* asyncInfo, AsyncStatus status) = 0;  // 3
};

// The methods of IAsyncInfo are not inherited here: status, error code and cancelling are reached
// by asking the operation for that interface with QueryInterface.
template <class T>
struct IAsyncOperation : IInspectable {
    AMBLA_WINRT_GENERIC("9fc2b0bb-e446-44e2-aa61-9cab8f636af2", Signature<T>::value);
    // Accepts one handler in the life of an operation; a second assignment fails. An operation
    // that has already finished still invokes the handler, so setting it late loses nothing.
    AMBLA_M put_Completed(AsyncOperationCompletedHandler<T>* handler) = 0;   // 6
    AMBLA_M get_Completed(AsyncOperationCompletedHandler<T>** handler) = 0;  // 7
    // With an interface as T, the caller receives a reference it must release; with
    // GattCommunicationStatus it receives a plain value. Calling this before the operation has
    // completed fails.
    AMBLA_M GetResults(T* results) = 0;                                      // 8
};

// Both arguments are written with their pointer, as in TypedEventHandler<IBluetoothLEDevice*,
// IInspectable*>, so Invoke takes S and A without adding another one.
template <class S, class A>
struct TypedEventHandler : IUnknown {
    AMBLA_WINRT_GENERIC("9de1c534-6ae1-11e0-84e1-18a905bcc53f", Signature<S>::value, Signature<A>::value);
    // Sender and arguments are borrowed for the length of the call. An event can arrive on a
    // thread pool thread, so state shared with other code needs its own protection.
    AMBLA_M Invoke(S sender, A args) = 0;  // 3
};

// A read-only list; valid indexes run from 0 to size - 1, and GetAt beyond that fails. An
// interface fetched from it carries a reference for the caller to release.
template <class T>
struct IVectorView : IInspectable {
    AMBLA_WINRT_GENERIC("bbe1fa4c-b0e3-4583-baef-1f1b2e483e56", Signature<T>::value);
    AMBLA_M GetAt(UINT32 index, T* item) = 0;                                      // 6
    AMBLA_M get_Size(UINT32* size) = 0;                                            // 7
    AMBLA_M IndexOf(T value, UINT32* index, Boolean* found) = 0;                   // 8
    // Copies up to capacity items and reports how many it wrote: with 5 items, start 3 and
    // capacity 4, actual becomes 2.
    AMBLA_M GetMany(UINT32 start, UINT32 capacity, T* items, UINT32* actual) = 0;  // 9
};

// Not an extension of IVectorView at the binary level. GetAt and get_Size share their slots, but
// GetView takes slot 8 and pushes IndexOf to 9, so a pointer to one must not be cast to the other.
template <class T>
struct IVector : IInspectable {
    AMBLA_WINRT_GENERIC("913337e9-11a1-4345-a3a2-4e7f956e222d", Signature<T>::value);
    AMBLA_M GetAt(UINT32 index, T* item) = 0;                                      // 6
    AMBLA_M get_Size(UINT32* size) = 0;                                            // 7
    AMBLA_M GetView(IVectorView<T>** view) = 0;                                    // 8
    AMBLA_M IndexOf(T value, UINT32* index, Boolean* found) = 0;                   // 9
    AMBLA_M SetAt(UINT32 index, T item) = 0;                                       // 10
    AMBLA_M InsertAt(UINT32 index, T item) = 0;                                    // 11
    AMBLA_M RemoveAt(UINT32 index) = 0;                                            // 12
    AMBLA_M Append(T item) = 0;                                                    // 13
    AMBLA_M RemoveAtEnd() = 0;                                                     // 14
    AMBLA_M Clear() = 0;                                                           // 15
    AMBLA_M GetMany(UINT32 start, UINT32 capacity, T* items, UINT32* actual) = 0;  // 16
    AMBLA_M ReplaceAll(UINT32 count, T* items) = 0;                                // 17
};

// A boxed value that may be absent: a null interface pointer means there is none, so the pointer
// is checked before get_Value is called.
template <class T>
struct IReference : IInspectable {
    AMBLA_WINRT_GENERIC("61c17706-2d65-11e0-9ae8-d48564015472", Signature<T>::value);
    AMBLA_M get_Value(T* value) = 0;  // 6
};

// Obtained from an operation with QueryInterface.
struct IAsyncInfo : IInspectable {
    AMBLA_WINRT_INTERFACE("00000036-0000-0000-c000-000000000046");
    AMBLA_M get_Id(UINT32* id) = 0;               // 6
    AMBLA_M get_Status(AsyncStatus* status) = 0;  // 7
    AMBLA_M get_ErrorCode(HRESULT* code) = 0;     // 8
    // A request, not an immediate end: the completion handler still runs, and it may report
    // Completed if the work finished first.
    AMBLA_M Cancel() = 0;                         // 9
    // Meant for an operation that has reached a final state; closing one still in progress fails.
    AMBLA_M Close() = 0;                          // 10
};

// Lets an object give up its resources at once rather than when its last reference goes. For a
// Bluetooth device or service this matters because an open object can keep the connection up.
struct IClosable : IInspectable {
    AMBLA_WINRT_INTERFACE("30d5a829-7fa4-4026-83bb-d75bae4ea99e");
    AMBLA_M Close() = 0;  // 6
};

// What a runtime class's factory answers when the class has a default constructor.
struct IActivationFactory : IInspectable {
    // The new instance comes back as IInspectable, so the caller asks it for the interface it
    // needs, such as IBluetoothLEAdvertisementWatcher.
    AMBLA_WINRT_INTERFACE("00000035-0000-0000-c000-000000000046");
    AMBLA_M ActivateInstance(IInspectable** instance) = 0;  // 6
};

// Answered by free-threaded objects: the runtime then calls them from any thread unmarshalled.
struct IAgileObject : IUnknown {
    // A marker with no methods of its own. An object answers it from QueryInterface, and by doing
    // so promises that its methods can bear calls from any thread.
    AMBLA_WINRT_INTERFACE("94ea2b94-e9cc-49e0-c0ff-ee64ca8f5b90");
};

// ---- Windows.Storage.Streams and Windows.Security.Cryptography ---------------------------------

struct IBuffer : IInspectable {
    AMBLA_WINRT_DEFAULT_INTERFACE("Windows.Storage.Streams.Buffer", "905a0fe0-bc53-11df-8c49-001e4fc686da");
    AMBLA_M get_Capacity(UINT32* value) = 0;  // 6
    // Counts the bytes that hold data, while the capacity counts those allocated. A reader has to
    // stop at the length, as what lies beyond is not part of the value.
    AMBLA_M get_Length(UINT32* value) = 0;    // 7
    AMBLA_M put_Length(UINT32 value) = 0;     // 8
};

// Classic COM: the buffer's bytes in place.
struct IBufferByteAccess : IUnknown {
    AMBLA_WINRT_INTERFACE("905a0fef-bc53-11df-8c49-001e4fc686da");
    // Points into the buffer's own storage: nothing is copied, the caller does not free it, and it
    // stays usable only while a reference to the buffer is held.
    AMBLA_M Buffer(BYTE** value) = 0;  // 3
};

// Used for its conversions between byte arrays and IBuffer, the form in which GATT values are
// written and received.
struct ICryptographicBufferStatics : IInspectable {
    AMBLA_WINRT_INTERFACE("320b7e22-3cb0-4cdf-8663-1d28910065eb");
    // Written out because AMBLA_WINRT_INTERFACE supplies no class name, and the activation factory
    // that answers this interface is looked up by that name.
    static constexpr const wchar_t* runtimeClass = L"Windows.Security.Cryptography.CryptographicBuffer";
    AMBLA_M Compare(IBuffer* object1, IBuffer* object2, Boolean* isEqual) = 0;           // 6
    AMBLA_M GenerateRandom(UINT32 length, IBuffer** buffer) = 0;                         // 7
    AMBLA_M GenerateRandomNumber(UINT32* value) = 0;                                     // 8
    // Copies the bytes into a new buffer, so the array can go once the call returns. The array is
    // an input although its pointer is not const.
    AMBLA_M CreateFromByteArray(UINT32 length, BYTE* value, IBuffer** buffer) = 0;       // 9
    // The array is allocated for the caller, who releases it with CoTaskMemFree.
    AMBLA_M CopyToByteArray(IBuffer* buffer, UINT32* length, BYTE** value) = 0;          // 10
    AMBLA_M DecodeFromHexString(HSTRING value, IBuffer** buffer) = 0;                    // 11
    AMBLA_M EncodeToHexString(IBuffer* buffer, HSTRING* value) = 0;                      // 12
    AMBLA_M DecodeFromBase64String(HSTRING value, IBuffer** buffer) = 0;                 // 13
    AMBLA_M EncodeToBase64String(IBuffer* buffer, HSTRING* value) = 0;                   // 14
    AMBLA_M ConvertStringToBinary(HSTRING value, INT32 encoding, IBuffer** buffer) = 0;  // 15
    AMBLA_M ConvertBinaryToString(INT32 encoding, IBuffer* buffer, HSTRING* value) = 0;  // 16
};

// ---- Windows.Devices.Bluetooth.Advertisement ---------------------------------------------------

struct IBluetoothLEAdvertisement : IInspectable {
    AMBLA_WINRT_DEFAULT_INTERFACE("Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisement",
                                  "066fb2b7-33d1-4e7d-8367-cf81d0f79653");
    // Where a parameter's real type is not declared in this header, a bare IInspectable pointer
    // stands in for it. The slot keeps its place, but using the value would need the proper
    // interface first.
    AMBLA_M get_Flags(IInspectable** value) = 0;                                         // 6  IReference<Flags>
    AMBLA_M put_Flags(IInspectable* value) = 0;                                          // 7
    // The caller owns the returned string and deletes it. A null HSTRING is the empty string, as
    // for an advertisement that carries no name.
    AMBLA_M get_LocalName(HSTRING* value) = 0;                                           // 8
    AMBLA_M put_LocalName(HSTRING value) = 0;                                            // 9
    // The elements are plain GUID values, so the list must be released but its items need no
    // release.
    AMBLA_M get_ServiceUuids(IVector<GUID>** value) = 0;                                 // 10
    AMBLA_M get_ManufacturerData(IInspectable** value) = 0;                              // 11
    AMBLA_M get_DataSections(IInspectable** value) = 0;                                  // 12
    AMBLA_M GetManufacturerDataByCompanyId(UINT16 companyId, IInspectable** value) = 0;  // 13
    AMBLA_M GetSectionsByType(BYTE type, IInspectable** value) = 0;                      // 14
};

struct IBluetoothLEAdvertisementReceivedEventArgs : IInspectable {
    AMBLA_WINRT_DEFAULT_INTERFACE("Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementReceivedEventArgs",
                                  "27987ddf-e596-41be-8d43-9e6731d4a913");
    AMBLA_M get_RawSignalStrengthInDBm(INT16* value) = 0;              // 6
    // The address fills the low 48 bits with its first written byte highest: AA:BB:CC:DD:EE:FF is
    // 0xAABBCCDDEEFF.
    AMBLA_M get_BluetoothAddress(UINT64* value) = 0;                   // 7
    AMBLA_M get_AdvertisementType(INT32* value) = 0;                   // 8
    AMBLA_M get_Timestamp(DateTime* value) = 0;                        // 9
    AMBLA_M get_Advertisement(IBluetoothLEAdvertisement** value) = 0;  // 10
};

// Windows 10 2004 and later.
struct IBluetoothLEAdvertisementReceivedEventArgs2 : IInspectable {
    // Asked of the same event object with QueryInterface. An older Windows refuses it, so a caller
    // must be able to go on without the address type.
    AMBLA_WINRT_INTERFACE("12d9c87b-0399-5f0e-a348-53b02b6b162e");
    AMBLA_M get_BluetoothAddressType(BluetoothAddressType* value) = 0;  // 6
    AMBLA_M get_TransmitPowerLevelInDBm(IInspectable** value) = 0;      // 7  IReference<Int16>
    AMBLA_M get_IsAnonymous(Boolean* value) = 0;                        // 8
    AMBLA_M get_IsConnectable(Boolean* value) = 0;                      // 9
    AMBLA_M get_IsScannable(Boolean* value) = 0;                        // 10
    AMBLA_M get_IsDirected(Boolean* value) = 0;                         // 11
    // Tells the two reports of an active scan apart. A name may come in one and the services in
    // the other, so neither report has to be complete.
    AMBLA_M get_IsScanResponse(Boolean* value) = 0;                     // 12
};

struct IBluetoothLEAdvertisementWatcherStoppedEventArgs : IInspectable {
    AMBLA_WINRT_DEFAULT_INTERFACE(
        "Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementWatcherStoppedEventArgs",
        "dd40f84d-e7b9-43e3-9c04-0685d085fd8c");
    AMBLA_M get_Error(BluetoothError* value) = 0;  // 6
};

struct IBluetoothLEAdvertisementWatcher : IInspectable {
    AMBLA_WINRT_DEFAULT_INTERFACE("Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementWatcher",
                                  "a6ac336f-f3d3-4297-8d6c-c81ea6623f40");
    using ReceivedHandler =
        TypedEventHandler<IBluetoothLEAdvertisementWatcher*, IBluetoothLEAdvertisementReceivedEventArgs*>;
    using StoppedHandler =
        TypedEventHandler<IBluetoothLEAdvertisementWatcher*, IBluetoothLEAdvertisementWatcherStoppedEventArgs*>;
    AMBLA_M get_MinSamplingInterval(TimeSpan* value) = 0;                   // 6
    AMBLA_M get_MaxSamplingInterval(TimeSpan* value) = 0;                   // 7
    AMBLA_M get_MinOutOfRangeTimeout(TimeSpan* value) = 0;                  // 8
    AMBLA_M get_MaxOutOfRangeTimeout(TimeSpan* value) = 0;                  // 9
    AMBLA_M get_Status(INT32* value) = 0;                                   // 10
    AMBLA_M get_ScanningMode(BluetoothLEScanningMode* value) = 0;           // 11
    // Takes effect for a scan when set before Start.
    AMBLA_M put_ScanningMode(BluetoothLEScanningMode value) = 0;            // 12
    AMBLA_M get_SignalStrengthFilter(IInspectable** value) = 0;             // 13
    AMBLA_M put_SignalStrengthFilter(IInspectable* value) = 0;              // 14
    AMBLA_M get_AdvertisementFilter(IInspectable** value) = 0;              // 15
    AMBLA_M put_AdvertisementFilter(IInspectable* value) = 0;               // 16
    AMBLA_M Start() = 0;                                                    // 17
    // Asks the scan to end and returns; the Stopped event marks the actual end, and a report
    // already on its way can still reach the Received handler in between.
    AMBLA_M Stop() = 0;                                                     // 18
    // The handler type is an alias naming this interface while it is still incomplete. That works
    // because a pointer parameter does not instantiate the template; its identifier is derived
    // later, when first needed.
    AMBLA_M add_Received(ReceivedHandler* handler, EventToken* token) = 0;  // 19
    AMBLA_M remove_Received(EventToken token) = 0;                          // 20
    AMBLA_M add_Stopped(StoppedHandler* handler, EventToken* token) = 0;    // 21
    AMBLA_M remove_Stopped(EventToken token) = 0;                           // 22
};

// ---- Windows.Devices.Bluetooth.GenericAttributeProfile -----------------------------------------

struct IGattSession : IInspectable {
    AMBLA_WINRT_DEFAULT_INTERFACE("Windows.Devices.Bluetooth.GenericAttributeProfile.GattSession",
                                  "d23b5143-e04e-4c24-999c-9c256f9856b1");
    AMBLA_M get_DeviceId(IInspectable** value) = 0;                              // 6
    AMBLA_M get_CanMaintainConnection(Boolean* value) = 0;                       // 7
    // True asks Windows to keep the connection up and to restore it when the device comes back.
    // Swapping this slot with the next would pass a byte where an address is expected.
    AMBLA_M put_MaintainConnection(Boolean value) = 0;                           // 8  (put before get)
    AMBLA_M get_MaintainConnection(Boolean* value) = 0;                          // 9
    // Includes the 3-byte header of a write or notification: a size of 23 leaves 20 bytes for the
    // value.
    AMBLA_M get_MaxPduSize(UINT16* value) = 0;                                   // 10
    AMBLA_M get_SessionStatus(INT32* value) = 0;                                 // 11
    AMBLA_M add_MaxPduSizeChanged(IUnknown* handler, EventToken* token) = 0;     // 12
    AMBLA_M remove_MaxPduSizeChanged(EventToken token) = 0;                      // 13
    AMBLA_M add_SessionStatusChanged(IUnknown* handler, EventToken* token) = 0;  // 14
    AMBLA_M remove_SessionStatusChanged(EventToken token) = 0;                   // 15
};

struct IGattValueChangedEventArgs : IInspectable {
    AMBLA_WINRT_DEFAULT_INTERFACE("Windows.Devices.Bluetooth.GenericAttributeProfile.GattValueChangedEventArgs",
                                  "d21bdb54-06e3-4ed8-a263-acfac8ba7313");
    // Gives the notified bytes as a buffer; their number comes from get_Length and their address
    // from IBufferByteAccess.
    AMBLA_M get_CharacteristicValue(IBuffer** value) = 0;  // 6
    AMBLA_M get_Timestamp(DateTime* value) = 0;            // 7
};

struct IGattCharacteristic : IInspectable {
    AMBLA_WINRT_DEFAULT_INTERFACE("Windows.Devices.Bluetooth.GenericAttributeProfile.GattCharacteristic",
                                  "59cb50c1-5934-4f68-a198-eb864fa44e6b");
    using ValueChangedHandler = TypedEventHandler<IGattCharacteristic*, IGattValueChangedEventArgs*>;
    AMBLA_M GetDescriptors(GUID descriptorUuid, IInspectable** value) = 0;                              // 6  deprecated
    // A set of bit flags from the Bluetooth standard: 0x04 write without response, 0x08 write,
    // 0x10 notify, 0x20 indicate. A value of 0x0C therefore allows both kinds of write.
    AMBLA_M get_CharacteristicProperties(UINT32* value) = 0;                                            // 7
    AMBLA_M get_ProtectionLevel(INT32* value) = 0;                                                      // 8
    AMBLA_M put_ProtectionLevel(INT32 value) = 0;                                                       // 9
    AMBLA_M get_UserDescription(HSTRING* value) = 0;                                                    // 10
    AMBLA_M get_Uuid(GUID* value) = 0;                                                                  // 11
    AMBLA_M get_AttributeHandle(UINT16* value) = 0;                                                     // 12
    AMBLA_M get_PresentationFormats(IInspectable** value) = 0;                                          // 13
    AMBLA_M ReadValueAsync(IInspectable** operation) = 0;                                               // 14
    AMBLA_M ReadValueWithCacheModeAsync(BluetoothCacheMode mode, IInspectable** operation) = 0;         // 15
    AMBLA_M WriteValueAsync(IBuffer* value, IAsyncOperation<GattCommunicationStatus>** operation) = 0;  // 16
    // The option has to match the characteristic's properties: WriteWithoutResponse needs bit
    // 0x04, WriteWithResponse bit 0x08.
    AMBLA_M WriteValueWithOptionAsync(IBuffer* value, GattWriteOption option,
                                      IAsyncOperation<GattCommunicationStatus>** operation) = 0;  // 17
    AMBLA_M ReadClientCharacteristicConfigurationDescriptorAsync(IInspectable** operation) = 0;   // 18
    // Tells the peripheral to start or stop sending values. Registering a ValueChanged handler
    // does not do this by itself, so a subscription needs both calls.
    AMBLA_M WriteClientCharacteristicConfigurationDescriptorAsync(
        GattClientCharacteristicConfigurationDescriptorValue value,
        IAsyncOperation<GattCommunicationStatus>** operation) = 0;                  // 19
    // Registering before the descriptor is written keeps a value sent right after the write from
    // being missed.
    AMBLA_M add_ValueChanged(ValueChangedHandler* handler, EventToken* token) = 0;  // 20
    AMBLA_M remove_ValueChanged(EventToken token) = 0;                              // 21
};

struct IGattCharacteristicsResult : IInspectable {
    AMBLA_WINRT_DEFAULT_INTERFACE("Windows.Devices.Bluetooth.GenericAttributeProfile.GattCharacteristicsResult",
                                  "1194945c-b257-4f3e-9db7-f68bc9a9aef2");
    // Read first: the list of characteristics is meaningful when this is Success.
    AMBLA_M get_Status(GattCommunicationStatus* value) = 0;                      // 6
    // Null unless the status is ProtocolError, when it holds the error byte the peripheral
    // answered with.
    AMBLA_M get_ProtocolError(IReference<std::uint8_t>** value) = 0;             // 7
    AMBLA_M get_Characteristics(IVectorView<IGattCharacteristic*>** value) = 0;  // 8
};

struct IGattDeviceService : IInspectable {
    AMBLA_WINRT_DEFAULT_INTERFACE("Windows.Devices.Bluetooth.GenericAttributeProfile.GattDeviceService",
                                  "ac7b7c05-b33c-47cf-990f-6b8f5577df71");
    AMBLA_M GetCharacteristics(GUID characteristicUuid, IInspectable** value) = 0;  // 6  deprecated
    AMBLA_M GetIncludedServices(GUID serviceUuid, IInspectable** value) = 0;        // 7  deprecated
    AMBLA_M get_DeviceId(HSTRING* value) = 0;                                       // 8
    AMBLA_M get_Uuid(GUID* value) = 0;                                              // 9
    AMBLA_M get_AttributeHandle(UINT16* value) = 0;                                 // 10
};

// Windows 10 1703 and later.
struct IGattDeviceService3 : IInspectable {
    // Reached with QueryInterface from an IGattDeviceService, and not derived from it, so its own
    // methods start again at slot 6.
    AMBLA_WINRT_INTERFACE("b293a950-0c53-437c-a9b3-5c3210c6e569");
    AMBLA_M get_DeviceAccessInformation(IInspectable** value) = 0;                                  // 6
    AMBLA_M get_Session(IGattSession** value) = 0;                                                  // 7
    AMBLA_M get_SharingMode(INT32* value) = 0;                                                      // 8
    AMBLA_M RequestAccessAsync(IInspectable** operation) = 0;                                       // 9
    AMBLA_M OpenAsync(INT32 sharingMode, IInspectable** operation) = 0;                             // 10
    AMBLA_M GetCharacteristicsAsync(IAsyncOperation<IGattCharacteristicsResult*>** operation) = 0;  // 11
    // The mode makes the choice between remembered and fresh characteristics explicit; the form
    // without it uses the cache.
    AMBLA_M GetCharacteristicsWithCacheModeAsync(BluetoothCacheMode mode,
                                                 IAsyncOperation<IGattCharacteristicsResult*>** operation) = 0;  // 12
    AMBLA_M GetCharacteristicsForUuidAsync(GUID uuid, IInspectable** operation) = 0;                             // 13
    AMBLA_M GetCharacteristicsForUuidWithCacheModeAsync(GUID uuid, BluetoothCacheMode mode,
                                                        IInspectable** operation) = 0;                     // 14
    AMBLA_M GetIncludedServicesAsync(IInspectable** operation) = 0;                                        // 15
    AMBLA_M GetIncludedServicesWithCacheModeAsync(BluetoothCacheMode mode, IInspectable** operation) = 0;  // 16
    AMBLA_M GetIncludedServicesForUuidAsync(GUID uuid, IInspectable** operation) = 0;                      // 17
    AMBLA_M GetIncludedServicesForUuidWithCacheModeAsync(GUID uuid, BluetoothCacheMode mode,
                                                         IInspectable** operation) = 0;  // 18
};

struct IGattDeviceServicesResult : IInspectable {
    AMBLA_WINRT_DEFAULT_INTERFACE("Windows.Devices.Bluetooth.GenericAttributeProfile.GattDeviceServicesResult",
                                  "171dd3ee-016d-419d-838a-576cf475a3d8");
    // Follows the same pattern as the characteristics result: status first, then either the error
    // byte or the list.
    AMBLA_M get_Status(GattCommunicationStatus* value) = 0;              // 6
    AMBLA_M get_ProtocolError(IReference<std::uint8_t>** value) = 0;     // 7
    AMBLA_M get_Services(IVectorView<IGattDeviceService*>** value) = 0;  // 8
};

// ---- Windows.Devices.Bluetooth -----------------------------------------------------------------

struct IBluetoothLEDevice : IInspectable {
    AMBLA_WINRT_DEFAULT_INTERFACE("Windows.Devices.Bluetooth.BluetoothLEDevice",
                                  "b5ee2f7b-4ad8-4642-ac48-80a0b500e887");
    using StatusChangedHandler = TypedEventHandler<IBluetoothLEDevice*, IInspectable*>;
    AMBLA_M get_DeviceId(HSTRING* value) = 0;                                                   // 6
    AMBLA_M get_Name(HSTRING* value) = 0;                                                       // 7
    AMBLA_M get_GattServices(IInspectable** value) = 0;                                         // 8  deprecated
    AMBLA_M get_ConnectionStatus(BluetoothConnectionStatus* value) = 0;                         // 9
    AMBLA_M get_BluetoothAddress(UINT64* value) = 0;                                            // 10
    AMBLA_M GetGattService(GUID serviceUuid, IGattDeviceService** service) = 0;                 // 11  deprecated
    AMBLA_M add_NameChanged(StatusChangedHandler* handler, EventToken* token) = 0;              // 12
    AMBLA_M remove_NameChanged(EventToken token) = 0;                                           // 13
    AMBLA_M add_GattServicesChanged(StatusChangedHandler* handler, EventToken* token) = 0;      // 14
    AMBLA_M remove_GattServicesChanged(EventToken token) = 0;                                   // 15
    // The event's second argument carries no status, so a handler has to read get_ConnectionStatus
    // to learn whether the link came up or went down.
    AMBLA_M add_ConnectionStatusChanged(StatusChangedHandler* handler, EventToken* token) = 0;  // 16
    AMBLA_M remove_ConnectionStatusChanged(EventToken token) = 0;                               // 17
};

// Windows 10 1703 and later.
struct IBluetoothLEDevice3 : IInspectable {
    AMBLA_WINRT_INTERFACE("aee9e493-44ac-40dc-af33-b2c13c01ca46");
    AMBLA_M get_DeviceAccessInformation(IInspectable** value) = 0;                              // 6
    AMBLA_M RequestAccessAsync(IInspectable** operation) = 0;                                   // 7
    AMBLA_M GetGattServicesAsync(IAsyncOperation<IGattDeviceServicesResult*>** operation) = 0;  // 8
    // Looking a device up does not by itself connect to it; an uncached service query does, and
    // can therefore take as long as a connection attempt.
    AMBLA_M GetGattServicesWithCacheModeAsync(BluetoothCacheMode mode,
                                              IAsyncOperation<IGattDeviceServicesResult*>** operation) = 0;  // 9
    AMBLA_M GetGattServicesForUuidAsync(GUID uuid, IInspectable** operation) = 0;                            // 10
    AMBLA_M GetGattServicesForUuidWithCacheModeAsync(GUID uuid, BluetoothCacheMode mode,
                                                     IInspectable** operation) = 0;  // 11
};

struct IBluetoothLEDeviceStatics : IInspectable {
    AMBLA_WINRT_INTERFACE("c8cf1a19-f0b6-4bf0-8689-41303de2d9f4");
    // The static methods are answered by the activation factory of the device class, so the
    // factory is looked up under the same name as the class.
    static constexpr const wchar_t* runtimeClass = IBluetoothLEDevice::runtimeClass;
    AMBLA_M FromIdAsync(HSTRING deviceId, IAsyncOperation<IBluetoothLEDevice*>** operation) = 0;              // 6
    // Can complete successfully with a null device when Windows does not know the address, so the
    // result needs a null check besides the HRESULT.
    AMBLA_M FromBluetoothAddressAsync(UINT64 address, IAsyncOperation<IBluetoothLEDevice*>** operation) = 0;  // 7
    AMBLA_M GetDeviceSelector(HSTRING* selector) = 0;                                                         // 8
};

// Windows 10 1709 and later: the lookup that knows the address type.
struct IBluetoothLEDeviceStatics2 : IInspectable {
    // Comes from the same activation factory as IBluetoothLEDeviceStatics, requested by this
    // identifier.
    AMBLA_WINRT_INTERFACE("5f12c06b-3bac-43e8-ad16-563271bd41c2");
    AMBLA_M GetDeviceSelectorFromPairingState(Boolean pairingState, HSTRING* selector) = 0;                  // 6
    AMBLA_M GetDeviceSelectorFromConnectionStatus(BluetoothConnectionStatus status, HSTRING* selector) = 0;  // 7
    AMBLA_M GetDeviceSelectorFromDeviceName(HSTRING name, HSTRING* selector) = 0;                            // 8
    AMBLA_M GetDeviceSelectorFromBluetoothAddress(UINT64 address, HSTRING* selector) = 0;                    // 9
    AMBLA_M GetDeviceSelectorFromBluetoothAddressWithBluetoothAddressType(UINT64 address, BluetoothAddressType type,
                                                                          HSTRING* selector) = 0;  // 10
    AMBLA_M GetDeviceSelectorFromAppearance(IInspectable* appearance, HSTRING* selector) = 0;      // 11
    AMBLA_M FromBluetoothAddressWithBluetoothAddressTypeAsync(
        UINT64 address, BluetoothAddressType type, IAsyncOperation<IBluetoothLEDevice*>** operation) = 0;  // 12
};

#undef AMBLA_M

// ---- Parameterized identifiers, checked against the published values ---------------------------

static_assert(IAsyncOperation<IBluetoothLEDevice*>::iid == parseGuid("375f9d67-74a2-5f91-a11d-169093718d41"));
// A wrong identifier would otherwise show up only at run time, as a QueryInterface that finds no
// such interface. Operation and handler are checked separately because they derive from different
// generic identifiers.
static_assert(AsyncOperationCompletedHandler<IBluetoothLEDevice*>::iid ==
              parseGuid("9156b79f-c54a-5277-8f8b-d2cc43c7e004"));
static_assert(IAsyncOperation<IGattDeviceServicesResult*>::iid == parseGuid("e7c667f6-e874-500f-86ff-760ca6f07a58"));
static_assert(AsyncOperationCompletedHandler<IGattDeviceServicesResult*>::iid ==
              parseGuid("74ab0892-a631-5d6c-b1b4-bd2e1a741a9b"));
static_assert(IAsyncOperation<IGattCharacteristicsResult*>::iid == parseGuid("0972194a-ac1c-5536-9886-27e58a18f273"));
static_assert(AsyncOperationCompletedHandler<IGattCharacteristicsResult*>::iid ==
              parseGuid("d6a15475-1e72-5c56-98e8-88f4bc3e0313"));
// Covers the enum signature, so a slip in the enum's runtime name stops the build here.
static_assert(IAsyncOperation<GattCommunicationStatus>::iid == parseGuid("3ff69516-1bfb-52e9-9ee6-e5cdb78e1683"));
static_assert(AsyncOperationCompletedHandler<GattCommunicationStatus>::iid ==
              parseGuid("2154117a-978d-59db-99cf-6b690cb3389b"));
// Depends on the class names and default identifiers of both the watcher and its event arguments,
// so an error in either one breaks this check.
static_assert(IBluetoothLEAdvertisementWatcher::ReceivedHandler::iid ==
              parseGuid("90eb4eca-d465-5ea0-a61c-033c8c5ecef2"));
static_assert(IBluetoothLEAdvertisementWatcher::StoppedHandler::iid ==
              parseGuid("9936a4db-dc99-55c3-9e9b-bf4854bd9eab"));
static_assert(IGattCharacteristic::ValueChangedHandler::iid == parseGuid("c1f420f6-6292-5760-a2c9-9ddf98683cfc"));
// Also exercises the special text for IInspectable, the second argument of this handler.
static_assert(IBluetoothLEDevice::StatusChangedHandler::iid == parseGuid("a90661e2-372e-5d1e-bbbb-b8a2ce0e7c4d"));
// Checks the GUID signature text through the list of advertised service UUIDs.
static_assert(IVector<GUID>::iid == parseGuid("482e676d-b913-5ec1-afa8-5f96922e94ae"));
static_assert(IVectorView<IGattDeviceService*>::iid == parseGuid("7c8e7fdd-a1a1-528a-81d1-296769227a08"));
static_assert(IVectorView<IGattCharacteristic*>::iid == parseGuid("cb3ab3ae-b561-504f-a808-599deceb2df4"));
// Checks the one-byte signature text through the boxed protocol error.
static_assert(IReference<std::uint8_t>::iid == parseGuid("e5198cc8-2873-55f5-b0a1-84ff9e4aad62"));

}  // namespace ambla::ble::winrt
