/*
 * Puts the string, error-text, apartment and async-result work of the WinRT layer behind plain C++
 * calls. Text crosses from UTF-16 to UTF-8 through one converter, which both HString and the error
 * formatter use. Apartment entry and exit are paired by object lifetime on one thread.
 * awaitOperation hands settle what its wait saw, and reads results only if settle answers
 * completed.
 */
#include "ble/winrt/runtime.hpp"

#include <roapi.h>

#include <cstdio>

namespace ambla::ble::winrt {

HString::HString(const wchar_t* text) {
    WindowsCreateString(text, static_cast<UINT32>(wcslen(text)), &h_);
}

HString::~HString() {
    if (h_) WindowsDeleteString(h_);
}

HSTRING* HString::put() {
    // Clears h_ along with the delete, so a callee that fails without writing the slot leaves
    // nothing for the destructor to delete twice.
    if (h_) WindowsDeleteString(std::exchange(h_, nullptr));
    return &h_;
}

std::string HString::utf8() const {
    UINT32 length = 0;
    const wchar_t* raw = WindowsGetStringRawBuffer(h_, &length);
    return winrt::utf8(raw, length);
}

std::string utf8(const wchar_t* text, std::size_t length) {
    if (!text || length == 0) return {};
    // The first call only measures. With an explicit length no terminator is counted, so size is
    // exactly the byte count of the result.
    int size = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(length), out.data(), size, nullptr, nullptr);
    return out;
}

std::string hresultText(HRESULT hr) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(hr));
    wchar_t* message = nullptr;
    // With ALLOCATE_BUFFER the system stores its own buffer's address in message, hence the cast
    // and the LocalFree below.
    DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, static_cast<DWORD>(hr), 0, reinterpret_cast<wchar_t*>(&message), 0, nullptr);
    std::string text = message ? utf8(message, length) : std::string();
    if (message) LocalFree(message);
    // The system's sentences end with a period and a line break.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.')) {
        text.pop_back();
    }
    if (text.empty()) return code;
    return text + " (" + code + ")";
}

std::string uuidText(const GUID& uuid) {
    // 32 hex digits, 4 hyphens and the terminator make 37.
    char out[37];
    std::snprintf(out, sizeof out, "%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x",
                  static_cast<unsigned long>(uuid.Data1), uuid.Data2, uuid.Data3, uuid.Data4[0], uuid.Data4[1],
                  uuid.Data4[2], uuid.Data4[3], uuid.Data4[4], uuid.Data4[5], uuid.Data4[6], uuid.Data4[7]);
    return out;
}

MultithreadedApartment::MultithreadedApartment() : hr_(RoInitialize(RO_INIT_MULTITHREADED)) {}

MultithreadedApartment::~MultithreadedApartment() {
    // S_FALSE (already initialised) also counts one initialisation to undo.
    if (SUCCEEDED(hr_)) RoUninitialize();
}

namespace detail {

AsyncOutcome settle(IInspectable* operation, bool finished, AsyncStatus status) {
    // operation is borrowed, so share adds the reference that Ref later releases.
    auto info = Ref<IInspectable>::share(operation).as<IAsyncInfo>();
    if (!finished) {
        if (info) info->Cancel();
        return {AsyncOutcome::timedOut, S_OK};
    }
    switch (status) {
        case AsyncStatus::Completed:
            return {AsyncOutcome::completed, S_OK};
        case AsyncStatus::Canceled:
            return {AsyncOutcome::failed, E_ABORT};
        default: {
            // Stays E_FAIL if info is null.
            HRESULT code = E_FAIL;
            if (info) info->get_ErrorCode(&code);
            // A failed outcome must not carry a success code: S_OK here becomes E_FAIL.
            return {AsyncOutcome::failed, FAILED(code) ? code : E_FAIL};
        }
    }
}

}  // namespace detail

}  // namespace ambla::ble::winrt
