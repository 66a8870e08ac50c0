// Values a backend hands back to the thread that called it, delivered there once the call has
// returned instead of by waking a delivery thread of the backend's. The caller opens a scope
// around its calls (the link manager's worker, around each write); the simulated treadmill owes
// its answer to a write to that scope when nothing waits ahead of it.
//
// Where no scope is open a backend delivers on its own threads. Either way no value handler runs
// inside a call of the device, so a caller may hold a lock across a call that its handler takes.
#pragma once

#include <functional>
#include <utility>
#include <vector>

namespace ambla::ble {

class CallerDeliveries {
public:
    // Open on this thread from construction to destruction; the deliveries owed to it run when it
    // closes, in the order owed, on this thread. A delivery must not throw.
    class Scope {
    public:
        Scope() : outer_(current_) { current_ = this; }
        ~Scope() {
            // Closed first: what a handler owes while these run goes to the outer scope, if any.
            current_ = outer_;
            for (auto& delivery : owed_) delivery();
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        friend class CallerDeliveries;
        Scope* const outer_;
        std::vector<std::function<void()>> owed_;
    };

    // Owes `delivery` to the calling thread's open scope; false, and nothing kept, when this
    // thread has none open.
    static bool owe(std::function<void()> delivery) {
        if (current_ == nullptr) return false;
        current_->owed_.push_back(std::move(delivery));
        return true;
    }

private:
    static inline thread_local Scope* current_ = nullptr;
};

}  // namespace ambla::ble
