#pragma once

#include <cassert>
#include <concepts>
#include <string>
#include <utility>
#include <variant>

namespace orvanto {

// The system's errors are texts that reach the user unchanged, so an error is just a string.
struct Error {
    std::string message;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

template <typename T>
class Result;

namespace detail {

template <typename T>
Error take_error(Result<T>&& result);

}  // namespace detail

template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : m_state(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : m_state(std::in_place_index<1>, std::move(error)) {}
    // Passes on the failure of a call whose value is of another type (`if (!opened) return opened;`).
    // NB: for a failure only; a value of another type has nowhere to go.
    template <typename U>
    requires(!std::same_as<U, T>) Result(Result<U>&& failure)
        : m_state(std::in_place_index<1>, detail::take_error(std::move(failure))) {}
    template <typename U>
    requires(!std::same_as<U, T>) Result(const Result<U>& failure)
        : m_state(std::in_place_index<1>, Error{failure.error()}) {
        assert(!failure.ok());
    }

    bool ok() const { return m_state.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(m_state); }
    const T& value() const& { return std::get<0>(m_state); }
    T&& value() && { return std::get<0>(std::move(m_state)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const std::string& error() const { return std::get<1>(m_state).message; }

private:
    template <typename U>
    friend Error detail::take_error(Result<U>&& result);

    std::variant<T, Error> m_state;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error) : m_error(std::move(error.message)), m_failed(true) {}
    template <typename U>
    requires(!std::same_as<U, void>) Result(Result<U>&& failure) : Result(detail::take_error(std::move(failure))) {}
    template <typename U>
    requires(!std::same_as<U, void>) Result(const Result<U>& failure) : Result(Error{failure.error()}) {
        assert(!failure.ok());
    }

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return m_error; }

private:
    template <typename U>
    friend Error detail::take_error(Result<U>&& result);

    std::string m_error;
    bool m_failed = false;
};

inline Result<void> success() { return {}; }

namespace detail {

template <typename T>
T take_value(Result<T>&& result) {
    return std::move(result).value();
}

inline void take_value(Result<void>&&) {}

template <typename T>
Error take_error(Result<T>&& result) {
    assert(!result.ok());
    if constexpr (std::same_as<T, void>) return Error{std::move(result.m_error)};
    else return std::get<1>(std::move(result.m_state));
}

}  // namespace detail

}  // namespace orvanto

// Evaluates `expression` (a Result) once; on failure, returns its error unchanged (moved, not
// copied) from the enclosing function, otherwise yields its value, moved out (nothing for a
// Result<void>). NB: a GNU statement expression, which gcc and clang accept unless -Wpedantic is
// on; a coroutine cannot use it, as it would need co_return.
#define ORVANTO_TRY(expression)                                                                         \
    ({                                                                                                  \
        auto orvanto_try_result_ = (expression);                                                        \
        if (!orvanto_try_result_) return ::orvanto::detail::take_error(std::move(orvanto_try_result_)); \
        ::orvanto::detail::take_value(std::move(orvanto_try_result_));                                  \
    })
