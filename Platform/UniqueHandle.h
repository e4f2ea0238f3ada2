#pragma once

#include <utility>

namespace kestrin {

// A move-only owner of one operating-system handle. `Traits` supplies:
//   using Handle = ...;                       the handle type
//   static Handle Invalid() noexcept;         the value that owns nothing
//   static void Close(Handle h) noexcept;     releases a valid handle
// and optionally
//   static bool IsValid(Handle h) noexcept;   for kinds with more than one "no handle" value
// Example traits live beside the code that uses them (sockets, Win32 handles, files).
template <typename Traits>
class UniqueHandle {
  public:
    using Handle = typename Traits::Handle;

    UniqueHandle() noexcept = default;
    explicit UniqueHandle(Handle handle) noexcept : handle_(handle) {}
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.Release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            Reset(other.Release());
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;
    ~UniqueHandle() { Reset(); }

    [[nodiscard]] Handle Get() const noexcept { return handle_; }
    [[nodiscard]] bool Valid() const noexcept { return IsValid(handle_); }
    explicit operator bool() const noexcept { return Valid(); }

    // Gives up ownership without closing.
    [[nodiscard]] Handle Release() noexcept { return std::exchange(handle_, Traits::Invalid()); }

    // Closes what is owned (if anything) and takes `handle`.
    void Reset(Handle handle = Traits::Invalid()) noexcept {
        Handle old = std::exchange(handle_, handle);
        if (IsValid(old)) {
            Traits::Close(old);
        }
    }

  private:
    static bool IsValid(Handle handle) noexcept {
        if constexpr (requires { Traits::IsValid(handle); }) {
            return Traits::IsValid(handle);
        } else {
            return handle != Traits::Invalid();
        }
    }

    Handle handle_ = Traits::Invalid();
};

}  // namespace kestrin
