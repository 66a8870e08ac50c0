// What every use of the Windows Runtime here needs: owning references, strings, error texts,
// our own delegate objects and the wait for an asynchronous operation. Used by the WinRT
// central and by its tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <winstring.h>

#include "ble/winrt/abi.hpp"

namespace ambla::ble::winrt {

// An owning interface reference: adopts what an out-parameter hands over (already AddRef'd).
template <class T>
class Ref {
public:
    Ref() = default;
    Ref(std::nullptr_t) {}
    Ref(const Ref& other) : p_(other.p_) {
        if (p_) p_->AddRef();
    }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    ~Ref() { reset(); }
    Ref& operator=(Ref other) noexcept {
        std::swap(p_, other.p_);
        return *this;
    }

    // Takes a reference that the caller already counted.
    static Ref adopt(T* p) {
        Ref r;
        r.p_ = p;
        return r;
    }
    // Counts one more reference to a borrowed pointer.
    static Ref share(T* p) {
        if (p) p->AddRef();
        return adopt(p);
    }

    void reset() {
        if (p_) std::exchange(p_, nullptr)->Release();
    }
    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // The out-parameter slot; anything held before is released first.
    T** put() {
        reset();
        return &p_;
    }
    void** putVoid() { return reinterpret_cast<void**>(put()); }

    template <class U>
    Ref<U> as(HRESULT* result = nullptr) const {
        Ref<U> out;
        HRESULT hr = p_ ? p_->QueryInterface(iidOf<U>, out.putVoid()) : E_POINTER;
        if (result) *result = hr;
        if (FAILED(hr)) out.reset();
        return out;
    }

private:
    T* p_ = nullptr;
};

// An HSTRING we own; a null HSTRING is the empty text.
class HString {
public:
    HString() = default;
    explicit HString(const wchar_t* text);
    HString(const HString&) = delete;
    HString& operator=(const HString&) = delete;
    ~HString();

    HSTRING get() const { return h_; }
    HSTRING* put();
    std::string utf8() const;

private:
    HSTRING h_ = nullptr;
};

std::string utf8(const wchar_t* text, std::size_t length);

// "0x80040154", preceded by the system's own description when it has one:
// "Classe non enregistrée (0x80040154)".
std::string hresultText(HRESULT hr);

// "0000fff0-0000-1000-8000-00805f9b34fb": lower case, the Bluetooth form of a UUID.
std::string uuidText(const GUID& uuid);

// RoInitialize(RO_INIT_MULTITHREADED) for one thread, undone when the scope ends.
class MultithreadedApartment {
public:
    MultithreadedApartment();
    ~MultithreadedApartment();
    MultithreadedApartment(const MultithreadedApartment&) = delete;
    MultithreadedApartment& operator=(const MultithreadedApartment&) = delete;
    HRESULT result() const { return hr_; }

private:
    HRESULT hr_;
};

// The common part of our delegate objects: reference counting, and the answers to
// QueryInterface for IUnknown, the delegate's own interface and IAgileObject, so that the
// runtime calls them from its thread pool without marshalling.
template <class Interface>
class Callback : public Interface {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (IsEqualGUID(riid, IID_IUnknown) || IsEqualGUID(riid, iidOf<Interface>) ||
            IsEqualGUID(riid, iidOf<IAgileObject>)) {
            *object = static_cast<Interface*>(this);
            this->AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++count_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --count_;
        if (left == 0) delete this;
        return left;
    }

protected:
    Callback() = default;
    virtual ~Callback() = default;

private:
    std::atomic<ULONG> count_{1};
};

// An event handler that runs fn(sender, args); nothing thrown inside leaves it.
template <class S, class A, class Fn>
class EventHandler final : public Callback<TypedEventHandler<S, A>> {
public:
    explicit EventHandler(Fn fn) : fn_(std::move(fn)) {}
    HRESULT STDMETHODCALLTYPE Invoke(S sender, A args) override {
        try {
            fn_(sender, args);
        } catch (...) {}
        return S_OK;
    }

private:
    Fn fn_;
};

template <class S, class A, class Fn>
Ref<TypedEventHandler<S, A>> makeHandler(Fn fn) {
    return Ref<TypedEventHandler<S, A>>::adopt(new EventHandler<S, A, Fn>(std::move(fn)));
}

// The end of an asynchronous operation as the waiting thread sees it.
struct AsyncOutcome {
    enum Kind { completed, failed, timedOut } kind = failed;
    HRESULT error = S_OK;  // when failed
};

namespace detail {

struct Completion {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    AsyncStatus status = AsyncStatus::Started;
};

template <class T>
class CompletedHandler final : public Callback<AsyncOperationCompletedHandler<T>> {
public:
    explicit CompletedHandler(std::shared_ptr<Completion> state) : state_(std::move(state)) {}
    HRESULT STDMETHODCALLTYPE Invoke(IAsyncOperation<T>*, AsyncStatus status) override {
        // Only wakes the waiting thread: the results are read there.
        try {
            {
                std::lock_guard guard(state_->lock);
                state_->finished = true;
                state_->status = status;
            }
            state_->done.notify_all();
        } catch (...) {}
        return S_OK;
    }

private:
    std::shared_ptr<Completion> state_;
};

AsyncOutcome settle(IInspectable* operation, bool finished, AsyncStatus status);

}  // namespace detail

// Waits for the operation until the deadline and, when it completed, reads its result.
// A late operation is cancelled; its handler still runs later, harmlessly.
template <class T>
AsyncOutcome awaitOperation(IAsyncOperation<T>* operation, std::chrono::steady_clock::time_point deadline, T* result) {
    auto state = std::make_shared<detail::Completion>();
    auto handler = Ref<AsyncOperationCompletedHandler<T>>::adopt(new detail::CompletedHandler<T>(state));
    // The handler may run before put_Completed returns.
    HRESULT hr = operation->put_Completed(handler.get());
    if (FAILED(hr)) return {AsyncOutcome::failed, hr};
    bool finished;
    AsyncStatus status;
    {
        std::unique_lock guard(state->lock);
        finished = state->done.wait_until(guard, deadline, [&] { return state->finished; });
        status = state->status;
    }
    AsyncOutcome outcome = detail::settle(operation, finished, status);
    if (outcome.kind != AsyncOutcome::completed) return outcome;
    hr = operation->GetResults(result);
    if (FAILED(hr)) return {AsyncOutcome::failed, hr};
    return outcome;
}

}  // namespace ambla::ble::winrt
