/*
 * Answers the requests of the code under test from in-memory state that its objects share.
 * CreateInstance makes a policy or a rule; a policy leads to a collection, whose enumerator lists
 * rules_ and whose Add appends to it, so a rule added through one policy is found through the
 * next. Rule objects hold no values themselves: their handlers read and write storage_, keyed by
 * the object's address. The public switches make single steps fail, and the recorded requests,
 * assignments and arguments let a test check the order and exact types of the calls.
 */
#pragma once

// A firewall of the test suite behind the same automation interface as the real one: policy
// objects with `Rules` and `CurrentProfileTypes`, rule collections with `_NewEnum` and `Add`, and
// rule objects whose members are stored as given. It hands its objects out through the
// ObjectFactory seam and records what the code under test did with them.

#include <map>
#include <new>
#include <string>
#include <vector>

#include "Platform/Com/Automation.h"
#include "tests/Platform/Com/FakeAutomation.h"

namespace kestrin::testing {

// "I4 6", "BSTR text", "BSTR* text", "BOOL -1", "VARIANT* -> I4 3", "DISPATCH <label>", ...
inline std::wstring Render(const VARIANT& value) {
    // By-reference types get texts of their own, so a test can tell a BSTR from a pointer to one.
    // The pointers behind them are followed unchecked and must not be null.
    switch (value.vt) {
        case VT_EMPTY:
            return L"EMPTY";
        case VT_NULL:
            return L"NULL";
        case VT_BSTR:
            // A null BSTR is a valid empty string, but constructing a std::wstring from a null
            // pointer is not allowed.
            return L"BSTR " + std::wstring(value.bstrVal != nullptr ? value.bstrVal : L"");
        case VT_BSTR | VT_BYREF:
            return L"BSTR* " + std::wstring(*value.pbstrVal != nullptr ? *value.pbstrVal : L"");
        case VT_I4:
            return L"I4 " + std::to_wstring(value.lVal);
        case VT_UI4:
            return L"UI4 " + std::to_wstring(value.ulVal);
        case VT_BOOL:
            return L"BOOL " + std::to_wstring(value.boolVal);
        case VT_VARIANT | VT_BYREF:
            // The inner value is rendered by the same rules: a reference to a VT_I4 of 5 gives
            // "VARIANT* -> I4 5".
            return L"VARIANT* -> " + Render(*value.pvarVal);
        case VT_DISPATCH: {
            // The cast gives null for a null pointer as well as for an object that is not one of
            // the fakes; both are shown as "?".
            const auto* fake = dynamic_cast<const FakeComObject*>(value.pdispVal);
            return L"DISPATCH " + (fake != nullptr ? fake->Label() : std::wstring(L"?"));
        }
        default:
            // The bare type number keeps an unexpected type visible in a failed comparison.
            return L"vt " + std::to_wstring(value.vt);
    }
}

class FakeFirewall final : public ObjectFactory {
  public:
    // One assignment to a rule object.
    struct Assignment {
        std::wstring member;
        std::wstring value;  // as Render gives it
    };

    FakeFirewall() {
        // SetProfiles and the destructor call VariantClear on this, which must not see an
        // uninitialised type field.
        VariantInit(&profiles_);
        profiles_.vt = VT_I4;
        profiles_.lVal = 3;
    }
    // Frees the strings that the stored values own. The body runs before the members are
    // destroyed, so ledger_ still exists while the values are cleared.
    ~FakeFirewall() override {
        VariantClear(&profiles_);
        for (auto& [rule, members] : storage_) {
            for (auto& [name, value] : members) {
                VariantClear(&value);
            }
        }
    }
    // A copy would free the same strings twice, and the handlers would still point at the first
    // object.
    FakeFirewall(const FakeFirewall&) = delete;
    FakeFirewall& operator=(const FakeFirewall&) = delete;

    // Adds a rule that is already in the firewall. A null text gives a VT_NULL member.
    FakeDispatch& AddExistingRule(const wchar_t* grouping, const wchar_t* applicationName) {
        // The number is the rule's place in rules_, so rules added through Add count too.
        FakeDispatch& rule = MakeRule(L"existing rule " + std::to_wstring(rules_.size() + 1));
        // Store bypasses the rule's put handler, so preparing a rule leaves no trace in
        // Assignments or PutsOnExistingRules.
        Store(rule, L"Grouping", grouping);
        Store(rule, L"ApplicationName", applicationName);
        Store(rule, L"Name", L"Someone's rule");
        rules_.push_back(&rule);
        return rule;
    }

    // Stores `value` as the member `name` of `rule` (for rules made by AddExistingRule).
    void Store(FakeDispatch& rule, const std::wstring& name, const wchar_t* value) {
        // A new map entry is zero-initialised, which is VT_EMPTY, so clearing it on first use does
        // no harm; on later use this frees the old string.
        VARIANT& stored = storage_[&rule][name];
        VariantClear(&stored);
        if (value == nullptr) {
            stored.vt = VT_NULL;
        } else {
            stored.vt = VT_BSTR;
            stored.bstrVal = SysAllocString(value);
        }
    }
    // Writes through lVal whatever the type is. The fields of a VARIANT share their storage, so a
    // VT_BOOL is read back from the low 16 bits: -1 stays -1.
    void StoreNumber(FakeDispatch& rule, const std::wstring& name, VARTYPE type, long value) {
        VARIANT& stored = storage_[&rule][name];
        VariantClear(&stored);
        stored.vt = type;
        stored.lVal = value;
    }

    HRESULT CreateInstance(const std::wstring& progId,
                           Microsoft::WRL::ComPtr<IDispatch>& object) override {
        // Recorded before the outcome is known, so refused requests appear in ProgIds as well.
        progIds_.push_back(progId);
        if (progId == L"HNetCfg.FwPolicy2") {
            if (FAILED(policyCreation)) {
                return policyCreation;
            }
            // Each request gets a new policy, yet all of them work on the same rules_. Assigning
            // to the ComPtr adds the reference that the caller later releases.
            object = &MakePolicy();
            return S_OK;
        }
        if (progId == L"HNetCfg.FWRule") {
            if (FAILED(ruleCreation)) {
                return ruleCreation;
            }
            // Only the rule handed out last counts as new. A put on any other rule is counted in
            // putsOnExisting_.
            newRule_ = &MakeRule(L"new rule " + std::to_wstring(++newRules_));
            object = newRule_;
            return S_OK;
        }
        return REGDB_E_CLASSNOTREG;
    }

    // What the next policies give for CurrentProfileTypes.
    void SetProfiles(VARTYPE type, long value) {
        // The handler reads profiles_ when it is called, so policies already handed out report the
        // new value too.
        VariantClear(&profiles_);
        profiles_.vt = type;
        profiles_.lVal = value;
    }

    // Behaviour that tests switch on.
    HRESULT policyCreation = S_OK;
    HRESULT ruleCreation = S_OK;
    FakeDispatch::Handler profilesFailure;  // set: CurrentProfileTypes fails with it
    FakeDispatch::Handler newEnumFailure;   // set: _NewEnum fails with it
    bool newEnumGivesNumber = false;        // _NewEnum gives a value that is no enumerator
    HRESULT nextFailure = S_OK;             // failed: Next fails with it after the rules
    FakeDispatch::Handler addFailure;       // set: Add fails with it
    std::wstring missingRuleMember;         // a member new rules do not know
    bool throwBadAllocOnAdd = false;
    std::wstring badAllocOnReading;  // reading this member of a rule throws bad_alloc

    [[nodiscard]] const std::vector<std::wstring>& ProgIds() const { return progIds_; }
    [[nodiscard]] const std::vector<Assignment>& Assignments() const { return assignments_; }
    [[nodiscard]] const std::vector<std::wstring>& AddArguments() const { return addArguments_; }
    // The application names of the rules added, in order.
    [[nodiscard]] std::vector<std::wstring> Added() const {
        std::vector<std::wstring> added;
        for (FakeDispatch* rule : addedRules_) {
            // VariantCopyInd has resolved references by now, so a path assigned as "BSTR* x" is
            // listed as "BSTR x". Throws std::out_of_range for an added rule without an
            // ApplicationName.
            added.push_back(Render(storage_.at(rule).at(L"ApplicationName")));
        }
        return added;
    }
    [[nodiscard]] const std::vector<FakeDispatch*>& AddedRules() const { return addedRules_; }
    [[nodiscard]] std::wstring StoredMember(FakeDispatch* rule, const std::wstring& name) const {
        return Render(storage_.at(rule).at(name));
    }
    [[nodiscard]] std::size_t RuleCount() const { return rules_.size(); }
    [[nodiscard]] int PutsOnExistingRules() const { return putsOnExisting_; }
    [[nodiscard]] std::string Leaks() const { return ledger_.Leaks(); }

  private:
    FakeDispatch& MakeRule(std::wstring label) {
        FakeDispatch& rule = ledger_.Make<FakeDispatch>(std::move(label));
        // Indexing creates the empty member map. Its presence is what Add later accepts as proof
        // that the object is a rule.
        storage_[&rule];
        static constexpr const wchar_t* kMembers[] = {
            L"Name",    L"Description", L"ApplicationName", L"Protocol", L"LocalPorts",
            L"Enabled", L"Grouping",    L"Profiles",        L"Action"};
        for (const wchar_t* member : kMembers) {
            // Decided when the rule is made, so missingRuleMember must be set before the rule is
            // requested.
            if (member == missingRuleMember) {
                continue;
            }
            rule.AddMember(member, [this, &rule, name = std::wstring(member)](
                                       DISPPARAMS& params, VARIANT* result, EXCEPINFO*) {
                auto& members = storage_[&rule];
                // A property put carries one named argument, the new value; a read carries none.
                if (params.cNamedArgs == 1) {
                    if (&rule != newRule_) {
                        ++putsOnExisting_;
                    }
                    // Rendered before the copy below, so the record shows the form in which the
                    // caller passed the value.
                    assignments_.push_back({name, Render(params.rgvarg[0])});
                    VARIANT& stored = members[name];
                    VariantClear(&stored);
                    // Follows references and copies what they point to. A plain copy would keep a
                    // pointer into the caller's variable, which may be gone when the member is
                    // read.
                    return VariantCopyInd(&stored, &params.rgvarg[0]);
                }
                if (name == badAllocOnReading) {
                    throw std::bad_alloc();
                }
                const auto found = members.find(name);
                if (found == members.end()) {
                    return S_OK;  // a new rule's member that was never set reads as empty
                }
                // The caller gets a copy of its own to clear, leaving the stored string intact.
                return VariantCopy(result, &found->second);
            });
        }
        return rule;
    }

    FakeDispatch& MakePolicy() {
        FakeDispatch& policy = ledger_.Make<FakeDispatch>(L"policy");
        FakeDispatch& collection = ledger_.Make<FakeDispatch>(L"rules");
        policy.AddMember(L"Rules", [&collection](DISPPARAMS&, VARIANT* result, EXCEPINFO*) {
            result->vt = VT_DISPATCH;
            result->pdispVal = &collection;
            // The caller releases the interface pointer it is given, so it needs a reference of
            // its own.
            collection.AddRef();
            return S_OK;
        });
        policy.AddMember(L"CurrentProfileTypes",
                         [this](DISPPARAMS& params, VARIANT* result, EXCEPINFO* info) {
                             if (profilesFailure) {
                                 return profilesFailure(params, result, info);
                             }
                             return VariantCopy(result, &profiles_);
                         });
        collection.AddMember(L"_NewEnum", [this](DISPPARAMS& params, VARIANT* result,
                                                 EXCEPINFO* info) {
            if (newEnumFailure) {
                return newEnumFailure(params, result, info);
            }
            if (newEnumGivesNumber) {
                result->vt = VT_I4;
                result->lVal = 1;
                return S_OK;
            }
            // A snapshot: rules added while an enumeration runs do not appear in it.
            std::vector<IDispatch*> items(rules_.begin(), rules_.end());
            // The failing form is also told after how many items to fail, which is the full count
            // of rules.
            auto& enumerator = nextFailure == S_OK
                                   ? ledger_.Make<FakeEnumerator>(L"enumerator", std::move(items))
                                   : ledger_.Make<FakeEnumerator>(L"enumerator", std::move(items),
                                                                  nextFailure, rules_.size());
            result->vt = VT_UNKNOWN;
            result->punkVal = static_cast<IEnumVARIANT*>(&enumerator);
            enumerator.AddRef();
            return S_OK;
        });
        collection.AddMember(
            L"Add", [this](DISPPARAMS& params, VARIANT* result, EXCEPINFO* info) -> HRESULT {
                if (throwBadAllocOnAdd) {
                    throw std::bad_alloc();
                }
                if (params.cArgs != 1) {
                    return DISP_E_BADPARAMCOUNT;
                }
                // Recorded before the failure switch and the type checks, so a refused argument
                // can still be inspected.
                addArguments_.push_back(Render(params.rgvarg[0]));
                if (addFailure) {
                    return addFailure(params, result, info);
                }
                const VARIANT& argument = params.rgvarg[0];
                // Only a reference to a VARIANT that holds an object is accepted; an object passed
                // directly is a type mismatch.
                if (argument.vt != (VT_VARIANT | VT_BYREF) || argument.pvarVal->vt != VT_DISPATCH) {
                    return DISP_E_TYPEMISMATCH;
                }
                // Refuses foreign objects, and also fakes that are no rules, such as a policy or a
                // collection.
                auto* rule = dynamic_cast<FakeDispatch*>(argument.pvarVal->pdispVal);
                if (rule == nullptr || storage_.count(rule) == 0) {
                    return E_INVALIDARG;
                }
                // rules_ feeds later enumerations, while addedRules_ keeps these apart from the
                // rules a test prepared. Neither list takes a reference.
                rules_.push_back(rule);
                addedRules_.push_back(rule);
                return S_OK;
            });
        return policy;
    }

    // Declared first and therefore destroyed last, after the containers that point to its objects.
    FakeLedger ledger_;
    VARIANT profiles_;
    std::vector<FakeDispatch*> rules_;
    std::vector<FakeDispatch*> addedRules_;
    std::map<FakeDispatch*, std::map<std::wstring, VARIANT>> storage_;
    FakeDispatch* newRule_ = nullptr;
    int newRules_ = 0;
    int putsOnExisting_ = 0;
    std::vector<std::wstring> progIds_;
    std::vector<Assignment> assignments_;
    std::vector<std::wstring> addArguments_;
};

}  // namespace kestrin::testing
