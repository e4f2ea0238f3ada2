#pragma once

#include <windows.h>
#include <oaidl.h>
#include <wrl/client.h>

#include <string>

#include "Platform/Com/Variant.h"

// Late-bound automation: objects created by ProgID and driven by member name through IDispatch.
// Every operation here requires COM to be initialised on the calling thread, except where the
// object comes from a test's own factory. Failures raise EOleError (unknown member name),
// EOleException (a call failed with exception information) or EOleSysError (any other failure).
namespace kestrin {

// Creates automation objects by ProgID. The real one asks COM; tests hand out their own objects.
class ObjectFactory {
  public:
    virtual ~ObjectFactory() = default;

    // Creates the object registered under `progId` and stores its dispatch interface in
    // `object`. Gives the COM result code; on failure `object` stays empty.
    [[nodiscard]] virtual HRESULT CreateInstance(const std::wstring& progId,
                                                 Microsoft::WRL::ComPtr<IDispatch>& object) = 0;
};

// Looks the class up with CLSIDFromProgID and creates it in process or out of process with
// CoCreateInstance, asking for IDispatch.
class ComObjectFactory final : public ObjectFactory {
  public:
    [[nodiscard]] HRESULT CreateInstance(const std::wstring& progId,
                                         Microsoft::WRL::ComPtr<IDispatch>& object) override;
};

// The object registered under `progId`, created through `factory`. Raises EOleSysError with the
// message `<system text>, ProgID: "<progId>"` when it cannot be created.
[[nodiscard]] Microsoft::WRL::ComPtr<IDispatch> CreateOleObject(ObjectFactory& factory,
                                                                const std::wstring& progId);

// Reads the member `name` of `object`: invoked as method-or-property-get with no arguments.
[[nodiscard]] UniqueVariant GetMember(IDispatch& object, const std::wstring& name);

// Assigns `value` to the member `name` of `object`: a property put with one argument, passed
// exactly as given (a by-reference argument stays by reference).
void SetMember(IDispatch& object, const std::wstring& name, VARIANT& value);

// Calls the method `name` of `object` with one argument, passed exactly as given; the method's
// result is dropped.
void CallMethod(IDispatch& object, const std::wstring& name, VARIANT& argument);

// The dispatch interface held by `value` (VT_DISPATCH, or VT_UNKNOWN queried for IDispatch).
// Raises EOleSysError when it holds none.
[[nodiscard]] Microsoft::WRL::ComPtr<IDispatch> DispatchOf(const VARIANT& value);

// The enumerator obtained by querying the value of a `_NewEnum` member for IEnumVARIANT. Raises
// EOleSysError when the value holds no interface or the query fails.
[[nodiscard]] Microsoft::WRL::ComPtr<IEnumVARIANT> EnumeratorOf(const VARIANT& value);

// `value` converted to text as automation converts it (VT_EMPTY gives the empty text). Raises
// EOleSysError when it has no text form (VT_NULL, an object without a default value, ...).
[[nodiscard]] std::wstring VariantToText(const VARIANT& value);

}  // namespace kestrin
