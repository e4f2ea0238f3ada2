/*
 * Builds the VARIANT and BSTR arguments of COM calls. The From functions return variants that
 * release what they hold, while the two reference functions store only the address of the caller's
 * variable, through which a callee can write back.
 */
#include "Platform/Com/Variant.h"

#include <climits>
#include <new>

namespace kestrin {

UniqueBstr MakeBstr(std::wstring_view text) {
    // The length is passed as a UINT, so a size beyond its range would be cut by the cast.
    if (text.size() > UINT_MAX / sizeof(wchar_t)) {
        throw std::bad_alloc();
    }
    BSTR bstr = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (bstr == nullptr) {
        throw std::bad_alloc();
    }
    return UniqueBstr(bstr);
}

UniqueVariant UniqueVariant::FromText(std::wstring_view text) {
    UniqueVariant variant;
    // The tag follows the allocation: should MakeBstr throw, the variant is still VT_EMPTY and its
    // destructor frees nothing.
    variant.value_.bstrVal = MakeBstr(text).Release();
    variant.value_.vt = VT_BSTR;
    return variant;
}

UniqueVariant UniqueVariant::FromInt32(long value) noexcept {
    UniqueVariant variant;
    variant.value_.vt = VT_I4;
    variant.value_.lVal = value;
    return variant;
}

UniqueVariant UniqueVariant::FromBool(bool value) noexcept {
    UniqueVariant variant;
    variant.value_.vt = VT_BOOL;
    variant.value_.boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
    return variant;
}

UniqueVariant UniqueVariant::FromDispatch(IDispatch* object) noexcept {
    UniqueVariant variant;
    if (object != nullptr) {
        // VariantClear will release the object once, so the variant needs a reference of its own.
        object->AddRef();
    }
    variant.value_.vt = VT_DISPATCH;
    variant.value_.pdispVal = object;
    return variant;
}

VARIANT VariantReference(VARIANT& target) noexcept {
    VARIANT reference;
    VariantInit(&reference);
    reference.vt = VT_VARIANT | VT_BYREF;
    reference.pvarVal = &target;
    return reference;
}

VARIANT BstrReference(BSTR& target) noexcept {
    VARIANT reference;
    VariantInit(&reference);
    reference.vt = VT_BSTR | VT_BYREF;
    reference.pbstrVal = &target;
    return reference;
}

}  // namespace kestrin
