// Error values that carry a French message, and results that hold either a value or such an error.
// Used across every unit: failures travel as values, never as exceptions crossing a unit boundary.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace ambla {

struct Error {
    std::string message;
};

// The outcome of an operation that gives nothing back: success, or the failure and its message.
// It reads one way only: `if (result.failed()) return result.error();` (no conversion to bool).
class [[nodiscard]] Status {
public:
    Status() = default;  // success
    Status(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    bool failed() const { return error_.has_value(); }
    // The failure; only when failed().
    const Error& error() const { return *error_; }

private:
    std::optional<Error> error_;
};

inline Status ok() {
    return Status();
}
inline Status failure(std::string message) {
    return Error{std::move(message)};
}

template <class T>
class Expected {
public:
    Expected(T value) : content_(std::move(value)) {}
    Expected(Error error) : content_(std::move(error)) {}

    bool hasValue() const { return content_.index() == 0; }
    explicit operator bool() const { return hasValue(); }

    T& value() { return std::get<0>(content_); }
    const T& value() const { return std::get<0>(content_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const { return std::get<1>(content_); }

private:
    std::variant<T, Error> content_;
};

}  // namespace ambla
