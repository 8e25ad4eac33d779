// Chained errors and results returned as values.
//
// An Error is a message plus an ordered chain of causes, outermost first.
// Its text is "outer: cause: cause". Layers that pass an error on wrap it
// with their own context, which becomes the new outermost message.
#pragma once

#include <cassert>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace kiosk_runtime {

class Error {
public:
    explicit Error(std::string message) : chain_{std::move(message)} {}

    // The outermost message.
    const std::string& message() const { return chain_.front(); }
    // Every message, outermost first; the causes are chain()[1..].
    const std::vector<std::string>& chain() const { return chain_; }
    // The outermost message followed by each cause, joined by ": ".
    std::string text() const;

    // Returns this error as the cause of a new error with message `outer`.
    Error context(std::string outer) &&;
    Error context(std::string outer) const&;

    // Adds `cause` (and its chain) below this error's existing chain.
    Error caused_by(const Error& cause) &&;

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::vector<std::string> chain_;
};

// A value or an Error. Kept small and independent of newer library features
// so that the pure parsers also build with the fuzzing compiler.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { assert(ok()); return std::get<0>(v_); }
    const T& value() const& { assert(ok()); return std::get<0>(v_); }
    T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const& { assert(!ok()); return std::get<1>(v_); }
    Error&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

    // On error, wraps it with `outer`; a value passes through unchanged.
    Result context(std::string outer) && {
        if (ok()) return std::move(*this);
        return std::move(*this).error().context(std::move(outer));
    }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Error& error() const& { assert(failed_); return error_; }
    Error&& error() && { assert(failed_); return std::move(error_); }

    Result context(std::string outer) && {
        if (ok()) return std::move(*this);
        return std::move(*this).error().context(std::move(outer));
    }

private:
    Error error_{""};
    bool failed_ = false;
};

using Status = Result<void>;

}  // namespace kiosk_runtime
