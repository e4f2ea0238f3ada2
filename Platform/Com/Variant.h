#pragma once

#include <windows.h>
#include <oaidl.h>
#include <oleauto.h>

#include <string>
#include <string_view>

#include "Platform/UniqueHandle.h"

namespace kestrin {

struct BstrTraits {
    using Handle = BSTR;
    static Handle Invalid() noexcept { return nullptr; }
    static void Close(Handle handle) noexcept { SysFreeString(handle); }
};

// An owned BSTR. A null BSTR is the empty text, as COM treats it.
using UniqueBstr = UniqueHandle<BstrTraits>;

// A newly allocated BSTR holding `text`. Throws std::bad_alloc when the allocation fails.
[[nodiscard]] UniqueBstr MakeBstr(std::wstring_view text);

// An owned VARIANT: cleared (releasing the interface, string or array it holds) when it goes.
// Move-only; a moved-from variant is VT_EMPTY.
class UniqueVariant {
  public:
    UniqueVariant() noexcept { VariantInit(&value_); }
    UniqueVariant(UniqueVariant&& other) noexcept : value_(other.value_) {
        VariantInit(&other.value_);
    }
    UniqueVariant& operator=(UniqueVariant&& other) noexcept {
        if (this != &other) {
            Clear();
            value_ = other.value_;
            VariantInit(&other.value_);
        }
        return *this;
    }
    UniqueVariant(const UniqueVariant&) = delete;
    UniqueVariant& operator=(const UniqueVariant&) = delete;
    ~UniqueVariant() { Clear(); }

    // Takes ownership of a text: VT_BSTR.
    [[nodiscard]] static UniqueVariant FromText(std::wstring_view text);
    // VT_I4.
    [[nodiscard]] static UniqueVariant FromInt32(long value) noexcept;
    // VT_BOOL, VARIANT_TRUE (all bits set) or VARIANT_FALSE.
    [[nodiscard]] static UniqueVariant FromBool(bool value) noexcept;
    // VT_DISPATCH holding its own reference to `object`.
    [[nodiscard]] static UniqueVariant FromDispatch(IDispatch* object) noexcept;

    [[nodiscard]] VARIANT& Get() noexcept { return value_; }
    [[nodiscard]] const VARIANT& Get() const noexcept { return value_; }

    // Clears the variant and gives it as an out-parameter for a call that fills it in.
    [[nodiscard]] VARIANT* Receive() noexcept {
        Clear();
        return &value_;
    }

    void Clear() noexcept {
        VariantClear(&value_);
        VariantInit(&value_);
    }

  private:
    VARIANT value_;
};

// A VT_VARIANT | VT_BYREF argument that refers to `target`, which must outlive it. Owns nothing.
[[nodiscard]] VARIANT VariantReference(VARIANT& target) noexcept;

// A VT_BSTR | VT_BYREF argument that refers to `target`, which must outlive it. Owns nothing.
[[nodiscard]] VARIANT BstrReference(BSTR& target) noexcept;

}  // namespace kestrin
