/*
 * Drives automation objects through IDispatch: each access looks up the member's number by name,
 * invokes it and turns a failing result code into an exception. Reading, assigning and calling
 * share one Invoke and differ in the flags and the argument they give it. The interfaces held by
 * variants are likewise all obtained through one query. Results sit in owning types, so they are
 * released even when an exception leaves halfway.
 */
#include "Platform/Com/Automation.h"

#include <objbase.h>

#include "Platform/Com/OleError.h"

namespace kestrin {

using Microsoft::WRL::ComPtr;

namespace {

// The strings of an EXCEPINFO belong to whoever asked for it; they go when the call is done.
struct ExceptionInfo {
    // Zeroed, so that the destructor frees null pointers, which SysFreeString accepts, when a call
    // fills nothing in.
    EXCEPINFO info{};
    ExceptionInfo() = default;
    ExceptionInfo(const ExceptionInfo&) = delete;
    ExceptionInfo& operator=(const ExceptionInfo&) = delete;
    ~ExceptionInfo() {
        SysFreeString(info.bstrSource);
        SysFreeString(info.bstrDescription);
        SysFreeString(info.bstrHelpFile);
    }
};

// The status code of a failed call's exception information: its scode, or else its wCode turned
// into a result code the usual way (0x80040200 + wCode; 0x800403FF from 0xFE00 up), or else
// the call's own result.
long ExceptionCode(const EXCEPINFO& info, HRESULT callResult) {
    if (info.scode != 0) {
        return info.scode;
    }
    if (info.wCode != 0) {
        // For example, a wCode of 5 gives 0x80040205. The sum is made unsigned because it exceeds
        // the range of a 32-bit long, and is cast back afterwards.
        const unsigned long code = info.wCode >= 0xFE00 ? 0x800403FFul : 0x80040200ul + info.wCode;
        return static_cast<long>(code);
    }
    return callResult;
}

[[noreturn]] void RaiseOleException(EXCEPINFO& info, HRESULT callResult) {
    // An object may postpone filling in the details until asked, so this comes before the codes
    // and the description are read.
    if (info.pfnDeferredFillIn != nullptr) {
        (void)info.pfnDeferredFillIn(&info);
    }
    const long code = ExceptionCode(info, callResult);
    // The message is the description exactly as the object supplied it, even when empty.
    std::wstring description =
        info.bstrDescription != nullptr
            ? std::wstring(info.bstrDescription, SysStringLen(info.bstrDescription))
            : std::wstring();
    // The exception carries its own copy of the text, since the original string is freed as the
    // stack unwinds through Invoke.
    throw EOleException(std::move(description), code);
}

DISPID IdOfName(IDispatch& object, const std::wstring& name) {
    // GetIDsOfNames wants a writable string, hence the copy.
    std::wstring buffer = name;
    LPOLESTR names[] = {buffer.data()};
    DISPID id = DISPID_UNKNOWN;
    const HRESULT hr = object.GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    // These codes also satisfy FAILED, so they are tested first to get the message that names the
    // member.
    if (hr == DISP_E_UNKNOWNNAME || hr == DISP_E_MEMBERNOTFOUND) {
        throw EOleError(L"Method '" + name + L"' not supported by automation object");
    }
    if (FAILED(hr)) {
        throw EOleSysError(OleSysErrorMessage(hr), hr);
    }
    return id;
}

enum class Call { Get, Put, Method };

UniqueVariant Invoke(IDispatch& object, const std::wstring& name, Call call, VARIANT* argument) {
    const DISPID id = IdOfName(object, name);
    // A property put must pass its value as an argument named DISPID_PROPERTYPUT. The parameters
    // point at this variable, so it has to live until the call returns.
    DISPID namedPut = DISPID_PROPERTYPUT;
    DISPPARAMS params{};
    if (argument != nullptr) {
        params.rgvarg = argument;
        params.cArgs = 1;
    }
    WORD flags = DISPATCH_METHOD;
    if (call == Call::Get) {
        // A late-bound caller cannot tell a property from a method without arguments, so both are
        // offered and the object chooses.
        flags = DISPATCH_METHOD | DISPATCH_PROPERTYGET;
    } else if (call == Call::Put) {
        flags = DISPATCH_PROPERTYPUT;
        params.rgdispidNamedArgs = &namedPut;
        params.cNamedArgs = 1;
    }
    UniqueVariant result;
    ExceptionInfo exception;
    UINT argumentError = 0;
    const HRESULT hr = object.Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &params,
                                     call == Call::Put ? nullptr : result.Receive(),
                                     &exception.info, &argumentError);
    // Tested before the general failure, which would replace the object's own description with the
    // system's text.
    if (hr == DISP_E_EXCEPTION) {
        RaiseOleException(exception.info, hr);
    }
    if (FAILED(hr)) {
        throw EOleSysError(OleSysErrorMessage(hr), hr);
    }
    return result;
}

[[noreturn]] void RaiseTypeMismatch() {
    throw EOleSysError(OleSysErrorMessage(DISP_E_TYPEMISMATCH), DISP_E_TYPEMISMATCH);
}

// The interface held by `value`, queried for `Interface`.
template <typename Interface>
ComPtr<Interface> QueryValue(const VARIANT& value) {
    // Borrowed from the variant without a reference of its own; the query below adds the one that
    // the result keeps. Types are compared exactly, so a by-reference variant (VT_BYREF set) ends
    // as a type mismatch.
    IUnknown* unknown = nullptr;
    if (value.vt == VT_DISPATCH) {
        unknown = value.pdispVal;
    } else if (value.vt == VT_UNKNOWN) {
        unknown = value.punkVal;
    }
    if (unknown == nullptr) {
        RaiseTypeMismatch();
    }
    ComPtr<Interface> result;
    const HRESULT hr = unknown->QueryInterface(__uuidof(Interface), &result);
    if (FAILED(hr)) {
        throw EOleSysError(OleSysErrorMessage(hr), hr);
    }
    // Success with a null pointer is refused too, so callers may use the result without testing
    // it.
    if (!result) {
        RaiseTypeMismatch();
    }
    return result;
}

}  // namespace

HRESULT ComObjectFactory::CreateInstance(const std::wstring& progId, ComPtr<IDispatch>& object) {
    // Emptied first, because an unknown ProgID returns before anything else touches `object`.
    object.Reset();
    CLSID clsid{};
    const HRESULT found = CLSIDFromProgID(progId.c_str(), &clsid);
    if (FAILED(found)) {
        return found;
    }
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER,
                            IID_IDispatch, &object);
}

ComPtr<IDispatch> CreateOleObject(ObjectFactory& factory, const std::wstring& progId) {
    ComPtr<IDispatch> object;
    HRESULT hr = factory.CreateInstance(progId, object);
    // A factory that reports success but hands out nothing is treated as a failure, so the
    // returned pointer is never null.
    if (SUCCEEDED(hr) && !object) {
        hr = E_NOINTERFACE;
    }
    if (FAILED(hr)) {
        throw EOleSysError(OleSysErrorMessage(hr) + L", ProgID: \"" + progId + L"\"", hr);
    }
    return object;
}

UniqueVariant GetMember(IDispatch& object, const std::wstring& name) {
    return Invoke(object, name, Call::Get, nullptr);
}

void SetMember(IDispatch& object, const std::wstring& name, VARIANT& value) {
    (void)Invoke(object, name, Call::Put, &value);
}

void CallMethod(IDispatch& object, const std::wstring& name, VARIANT& argument) {
    (void)Invoke(object, name, Call::Method, &argument);
}

ComPtr<IDispatch> DispatchOf(const VARIANT& value) {
    return QueryValue<IDispatch>(value);
}

ComPtr<IEnumVARIANT> EnumeratorOf(const VARIANT& value) {
    return QueryValue<IEnumVARIANT>(value);
}

std::wstring VariantToText(const VARIANT& value) {
    if (value.vt == VT_BSTR) {
        // The length comes from the string itself, so embedded null characters survive; a null
        // BSTR is an empty text.
        return value.bstrVal != nullptr ? std::wstring(value.bstrVal, SysStringLen(value.bstrVal))
                                        : std::wstring();
    }
    UniqueVariant text;
    const HRESULT hr = VariantChangeType(text.Receive(), const_cast<VARIANT*>(&value), 0, VT_BSTR);
    if (FAILED(hr)) {
        throw EOleSysError(OleSysErrorMessage(hr), hr);
    }
    // Recurses once at most: the converted value is a VT_BSTR and takes the first branch. A VT_I4
    // of 42 thus becomes "42".
    return VariantToText(text.Get());
}

}  // namespace kestrin
