#pragma once

// The end of an operation that gives a value or fails: always exactly one of the two, so a caller
// that tests it can never read an error that is not there.

#include <utility>
#include <variant>

template <typename T, typename E>
class Outcome {
public:
    Outcome(T value) : m_value(std::move(value)) {}
    Outcome(E error) : m_value(std::move(error)) {}

    bool ok() const { return std::holds_alternative<T>(m_value); }
    explicit operator bool() const { return ok(); }
    // Only when ok().
    const T &value() const { return std::get<T>(m_value); }
    const T *operator->() const { return &value(); }
    // Only when not ok().
    const E &error() const { return std::get<E>(m_value); }

private:
    std::variant<T, E> m_value;
};
