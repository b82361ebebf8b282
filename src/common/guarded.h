#pragma once

#include <mutex>
#include <utility>

namespace orvanto {

// A value that can be reached only while its own mutex is held.
template <typename T>
class Guarded {
public:
    class Lock {
    public:
        explicit Lock(Guarded& owner) : m_lock(owner.m_mutex), m_value(owner.m_value) {}
        T& operator*() { return m_value; }
        T* operator->() { return &m_value; }

    private:
        std::unique_lock<std::mutex> m_lock;
        T& m_value;
    };

    Guarded() = default;
    explicit Guarded(T value) : m_value(std::move(value)) {}
    Guarded(const Guarded&) = delete;
    Guarded& operator=(const Guarded&) = delete;

    Lock lock() { return Lock(*this); }

    template <typename F>
    decltype(auto) with(F&& f) {
        std::lock_guard<std::mutex> guard(m_mutex);
        return std::forward<F>(f)(m_value);
    }

private:
    std::mutex m_mutex;
    T m_value{};
};

}  // namespace orvanto
