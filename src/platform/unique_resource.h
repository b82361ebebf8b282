#pragma once

#include <utility>

namespace orvanto::platform {

// Owns one resource and closes it when dropped: the one holder of descriptors, kernel handles and
// memory the system allocated for the caller. Move-only. The traits type says what a value is,
// which value holds nothing, and how a value is closed:
//   struct Traits {
//       using Value = …;
//       static Value invalid() noexcept;
//       static void close(Value value) noexcept;
//   };
template <typename Traits>
class UniqueResource {
public:
    using Value = typename Traits::Value;

    UniqueResource() = default;
    explicit UniqueResource(Value value) : m_value(value) {}
    UniqueResource(const UniqueResource&) = delete;
    UniqueResource& operator=(const UniqueResource&) = delete;
    UniqueResource(UniqueResource&& other) noexcept : m_value(other.release()) {}
    UniqueResource& operator=(UniqueResource&& other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    ~UniqueResource() { reset(); }

    Value get() const { return m_value; }
    bool valid() const { return m_value != Traits::invalid(); }
    Value release() { return std::exchange(m_value, Traits::invalid()); }
    void reset(Value value = Traits::invalid()) {
        Value old = std::exchange(m_value, value);
        if (old != Traits::invalid()) Traits::close(old);
    }
    // For calls that hand a new resource out through a pointer argument; what was held is closed
    // first.
    Value* out() {
        reset();
        return &m_value;
    }

private:
    Value m_value = Traits::invalid();
};

}  // namespace orvanto::platform
