#pragma once

// Automation objects of the test suite: real IDispatch and IEnumVARIANT implementations whose
// members are handlers the test supplies. A ledger owns them all, so a test can check that every
// reference handed out came back (and that none was released once too often) without any object
// being freed while the code under test might still touch it.

#include <windows.h>
#include <oaidl.h>
#include <oleauto.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "StrLib/StrLib.h"

namespace kestrin::testing {

// Reference counting shared by the fakes. The count starts at zero: only references handed out
// to the code under test are counted.
class FakeComObject {
  public:
    explicit FakeComObject(std::wstring label) : label_(std::move(label)) {}
    virtual ~FakeComObject() = default;
    FakeComObject(const FakeComObject&) = delete;
    FakeComObject& operator=(const FakeComObject&) = delete;

    [[nodiscard]] const std::wstring& Label() const { return label_; }
    [[nodiscard]] long References() const { return references_; }
    [[nodiscard]] bool OverReleased() const { return overReleased_; }

  protected:
    ULONG AddReference() { return static_cast<ULONG>(++references_); }
    ULONG ReleaseReference() {
        if (references_ == 0) {
            overReleased_ = true;
            return 0;
        }
        return static_cast<ULONG>(--references_);
    }

  private:
    std::wstring label_;
    long references_ = 0;
    bool overReleased_ = false;
};

// One call that reached a fake dispatch object.
struct Invocation {
    std::wstring member;
    WORD flags = 0;
    std::vector<VARTYPE> argumentTypes;
    std::vector<DISPID> namedArguments;
    bool resultRequested = false;
};

// An IDispatch whose members are looked up by name (ASCII letters without case, as automation
// objects do) and answered by handlers.
class FakeDispatch final : public IDispatch, public FakeComObject {
  public:
    using Handler = std::function<HRESULT(DISPPARAMS& params, VARIANT* result, EXCEPINFO* info)>;

    explicit FakeDispatch(std::wstring label, std::vector<Invocation>* journal = nullptr)
        : FakeComObject(std::move(label)), journal_(journal) {}

    void AddMember(std::wstring name, Handler handler) {
        members_.push_back({std::move(name), std::move(handler)});
    }

    // A member that gives a copy of `value` when read.
    void AddValue(std::wstring name, const VARIANT& value) {
        auto stored = std::make_shared<VARIANT>();
        VariantInit(stored.get());
        VariantCopy(stored.get(), const_cast<VARIANT*>(&value));
        values_.push_back(stored);
        AddMember(std::move(name), [stored](DISPPARAMS&, VARIANT* result, EXCEPINFO*) {
            return result != nullptr ? VariantCopy(result, stored.get()) : S_OK;
        });
    }

    ~FakeDispatch() override {
        for (auto& value : values_) {
            VariantClear(value.get());
        }
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (iid == IID_IUnknown || iid == IID_IDispatch) {
            *object = static_cast<IDispatch*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddReference(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseReference(); }

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        *info = nullptr;
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID,
                                            DISPID* ids) override {
        if (count != 1) {
            return E_INVALIDARG;
        }
        const std::wstring wanted = AsciiUpperCase(names[0]);
        for (std::size_t i = 0; i < members_.size(); ++i) {
            if (AsciiUpperCase(members_[i].name) == wanted) {
                ids[0] = static_cast<DISPID>(i + 1);
                return S_OK;
            }
        }
        ids[0] = DISPID_UNKNOWN;
        return DISP_E_UNKNOWNNAME;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* info, UINT*) override {
        if (id < 1 || static_cast<std::size_t>(id) > members_.size()) {
            return DISP_E_MEMBERNOTFOUND;
        }
        const Member& member = members_[static_cast<std::size_t>(id - 1)];
        if (journal_ != nullptr) {
            Invocation call{member.name, flags, {}, {}, result != nullptr};
            for (UINT i = 0; i < params->cArgs; ++i) {
                call.argumentTypes.push_back(params->rgvarg[i].vt);
            }
            for (UINT i = 0; i < params->cNamedArgs; ++i) {
                call.namedArguments.push_back(params->rgdispidNamedArgs[i]);
            }
            journal_->push_back(std::move(call));
        }
        return member.handler(*params, result, info);
    }

  private:
    struct Member {
        std::wstring name;
        Handler handler;
    };
    std::vector<Invocation>* journal_;
    std::vector<Member> members_;
    std::vector<std::shared_ptr<VARIANT>> values_;
};

// An IEnumVARIANT over dispatch objects, or one whose Next fails with a given code once it has
// given `failAfter` elements.
class FakeEnumerator final : public IEnumVARIANT, public FakeComObject {
  public:
    FakeEnumerator(std::wstring label, std::vector<IDispatch*> items, HRESULT failure = S_FALSE,
                   std::size_t failAfter = SIZE_MAX)
        : FakeComObject(std::move(label)),
          items_(std::move(items)),
          failure_(failure),
          failAfter_(failAfter) {}

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override {
        if (object == nullptr) {
            return E_POINTER;
        }
        if (iid == IID_IUnknown || iid == IID_IEnumVARIANT) {
            *object = static_cast<IEnumVARIANT*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return AddReference(); }
    ULONG STDMETHODCALLTYPE Release() override { return ReleaseReference(); }

    HRESULT STDMETHODCALLTYPE Next(ULONG count, VARIANT* items, ULONG* fetched) override {
        ++nextCalls_;
        if (fetched != nullptr) {
            *fetched = 0;
        }
        if (count != 1) {
            return E_INVALIDARG;
        }
        if (position_ >= failAfter_) {
            return failure_;
        }
        if (position_ >= items_.size()) {
            return S_FALSE;
        }
        IDispatch* item = items_[position_++];
        item->AddRef();
        VariantInit(&items[0]);
        items[0].vt = VT_DISPATCH;
        items[0].pdispVal = item;
        if (fetched != nullptr) {
            *fetched = 1;
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Skip(ULONG) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Reset() override {
        position_ = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Clone(IEnumVARIANT** clone) override {
        *clone = nullptr;
        return E_NOTIMPL;
    }

    [[nodiscard]] int NextCalls() const { return nextCalls_; }

  private:
    std::vector<IDispatch*> items_;
    HRESULT failure_;
    std::size_t failAfter_;
    std::size_t position_ = 0;
    int nextCalls_ = 0;
};

// Owns every fake of a test, so that none is freed while a reference to it may be in use.
class FakeLedger {
  public:
    template <typename Fake, typename... Args>
    Fake& Make(Args&&... args) {
        auto fake = std::make_unique<Fake>(std::forward<Args>(args)...);
        Fake& result = *fake;
        objects_.push_back(std::move(fake));
        return result;
    }

    // Empty when every reference handed out has come back exactly; otherwise names the objects
    // still held or released too often.
    [[nodiscard]] std::string Leaks() const {
        std::string report;
        for (const auto& object : objects_) {
            if (object->References() != 0 || object->OverReleased()) {
                report += WideToUtf8(object->Label()) +
                          " refs=" + std::to_string(object->References()) +
                          (object->OverReleased() ? " over-released" : "") + "; ";
            }
        }
        return report;
    }

    [[nodiscard]] std::size_t Count() const { return objects_.size(); }

  private:
    std::vector<std::unique_ptr<FakeComObject>> objects_;
};

// A handler that fails the call with exception information.
inline FakeDispatch::Handler FailWithException(SCODE scode, std::wstring description,
                                               WORD wCode = 0) {
    return [=](DISPPARAMS&, VARIANT*, EXCEPINFO* info) -> HRESULT {
        if (info != nullptr) {
            info->scode = scode;
            info->wCode = wCode;
            info->bstrDescription =
                description.empty()
                    ? nullptr
                    : SysAllocStringLen(description.data(), static_cast<UINT>(description.size()));
            info->bstrSource = SysAllocString(L"Fake");
        }
        return DISP_E_EXCEPTION;
    };
}

// A handler that fails the call with `code` and no exception information.
inline FakeDispatch::Handler FailWith(HRESULT code) {
    return [code](DISPPARAMS&, VARIANT*, EXCEPINFO*) { return code; };
}

}  // namespace kestrin::testing
