/*
 * Exercises late-bound calls on automation objects, from looking up a member's name to the error
 * raised when a call fails. Most tests build fakes in a ledger, attach handlers for named members,
 * run one helper such as GetMember or CallMethod, and then read the journal for what reached
 * Invoke. Reference counts are part of the result: a fake starts at zero and has to be back at
 * zero once the test's locals are gone. The last tests use COM itself, so they need an initialized
 * thread and the system's registered classes.
 */
#include "Platform/Com/Automation.h"

#include <gtest/gtest.h>

#include "Platform/Com/OleError.h"
#include "StrLib/StrLib.h"
#include "tests/Platform/Com/FakeAutomation.h"

namespace kestrin {
namespace {

using Microsoft::WRL::ComPtr;
using testing::FailWith;
using testing::FailWithException;
using testing::FakeDispatch;
using testing::FakeEnumerator;
using testing::FakeLedger;
using testing::Invocation;

class Automation : public ::testing::Test {
  protected:
    // Runs after the test body has returned, so the variants and smart pointers local to it have
    // already given back their references. An empty report means that each count is zero and no
    // release came when the count was already zero.
    void TearDown() override { EXPECT_EQ(ledger_.Leaks(), ""); }

    FakeDispatch& MakeObject() { return ledger_.Make<FakeDispatch>(L"object", &journal_); }

    FakeLedger ledger_;
    // The fakes keep a raw pointer to this journal and append to it during Invoke. It is destroyed
    // before the ledger, which works because a fake's destructor doesn't touch it.
    std::vector<Invocation> journal_;
};

TEST_F(Automation, GetMemberReadsAsMethodOrPropertyWithoutArguments) {
    FakeDispatch& object = MakeObject();
    UniqueVariant stored = UniqueVariant::FromInt32(42);
    // The fake copies the variant, so the read below returns a copy of that copy. The member is
    // stored as "Count" and asked for as "count", which also covers the lookup without case.
    object.AddValue(L"Count", stored.Get());

    const UniqueVariant value = GetMember(object, L"count");
    EXPECT_EQ(value.Get().vt, VT_I4);
    EXPECT_EQ(value.Get().lVal, 42);
    ASSERT_EQ(journal_.size(), 1u);
    // A late-bound caller can't tell a method without arguments from a property, so both flags go
    // out together and the object decides.
    EXPECT_EQ(journal_[0].flags, DISPATCH_METHOD | DISPATCH_PROPERTYGET);
    EXPECT_TRUE(journal_[0].argumentTypes.empty());
    EXPECT_TRUE(journal_[0].namedArguments.empty());
    EXPECT_TRUE(journal_[0].resultRequested);
}

TEST_F(Automation, SetMemberPutsOneNamedArgumentAsGiven) {
    FakeDispatch& object = MakeObject();
    BSTR* seen = nullptr;
    object.AddMember(L"ApplicationName", [&](DISPPARAMS& params, VARIANT*, EXCEPINFO*) {
        // Keeps the address of the BSTR variable, not the text, so that the last check can prove
        // that no copy was made on the way.
        seen = params.rgvarg[0].pbstrVal;
        return S_OK;
    });
    UniqueVariant text = UniqueVariant::FromText(L"C:\\x.exe");
    // Refers to the BSTR held inside `text`, which therefore has to outlive the call.
    VARIANT reference = BstrReference(text.Get().bstrVal);
    SetMember(object, L"ApplicationName", reference);

    ASSERT_EQ(journal_.size(), 1u);
    EXPECT_EQ(journal_[0].flags, DISPATCH_PROPERTYPUT);
    EXPECT_EQ(journal_[0].argumentTypes, std::vector<VARTYPE>{VT_BSTR | VT_BYREF});
    // Automation requires the new value of a property put to be named DISPID_PROPERTYPUT; a
    // positional argument would not mark it as the value.
    EXPECT_EQ(journal_[0].namedArguments, std::vector<DISPID>{DISPID_PROPERTYPUT});
    EXPECT_FALSE(journal_[0].resultRequested);
    EXPECT_EQ(seen, &text.Get().bstrVal);
}

TEST_F(Automation, CallMethodPassesOneArgumentByPosition) {
    FakeDispatch& object = MakeObject();
    FakeDispatch& argument = ledger_.Make<FakeDispatch>(L"argument");
    IDispatch* received = nullptr;
    object.AddMember(L"Add", [&](DISPPARAMS& params, VARIANT*, EXCEPINFO*) {
        // The argument is a reference to a variant, hence the two steps: pvarVal leads to the
        // caller's variant, pdispVal to the object in it. The pointer is kept for comparison and
        // takes no reference.
        received = params.rgvarg[0].pvarVal->pdispVal;
        return S_OK;
    });
    {
        UniqueVariant value = UniqueVariant::FromDispatch(&argument);
        // The variant took its own reference, 0 to 1. Leaving this block gives it back.
        EXPECT_EQ(argument.References(), 1);
        VARIANT reference = VariantReference(value.Get());
        CallMethod(object, L"Add", reference);
    }
    ASSERT_EQ(journal_.size(), 1u);
    EXPECT_EQ(journal_[0].flags, DISPATCH_METHOD);
    EXPECT_EQ(journal_[0].argumentTypes, std::vector<VARTYPE>{VT_VARIANT | VT_BYREF});
    EXPECT_TRUE(journal_[0].namedArguments.empty());
    EXPECT_EQ(received, &argument);
}

TEST_F(Automation, UnknownMemberRaisesEOleError) {
    FakeDispatch& object = MakeObject();
    try {
        (void)GetMember(object, L"Frobnicate");
        FAIL() << "no error";
    } catch (const EOleError& error) {
        EXPECT_STREQ(error.ClassName(), L"EOleError");
        EXPECT_EQ(error.Message(), L"Method 'Frobnicate' not supported by automation object");
    }
    // The name lookup failed, so Invoke was never reached and nothing was journaled.
    EXPECT_TRUE(journal_.empty());
}

// Covers where the error code comes from. A nonzero scode is used as it is. With a zero scode,
// wCode 7 gives 0x80040200 + 7 = 0x80040207; 0xFE01 is -511 as a signed 16-bit number, and
// 0x80040200 + 511 (0x1FF) is the expected 0x800403FF. With neither, DISP_E_EXCEPTION remains.
// Failures without exception information take the system's text for their code.
TEST_F(Automation, FailedCallsRaiseTheMatchingErrorKind) {
    const struct {
        const char* what;
        FakeDispatch::Handler handler;
        const wchar_t* className;
        unsigned long code;
        std::wstring message;
    } cases[] = {
        {"exception information", FailWithException(E_ACCESSDENIED, L"No entry"), L"EOleException",
         0x80070005ul, L"No entry"},
        {"description kept as supplied", FailWithException(E_ACCESSDENIED, L"No entry.\r\n"),
         L"EOleException", 0x80070005ul, L"No entry.\r\n"},
        {"wCode mapped", FailWithException(0, L"Bad", 7), L"EOleException", 0x80040207ul, L"Bad"},
        {"high wCode mapped", FailWithException(0, L"Bad", 0xFE01), L"EOleException", 0x800403FFul,
         L"Bad"},
        {"neither code", FailWithException(0, L"Bad"), L"EOleException",
         static_cast<unsigned long>(DISP_E_EXCEPTION), L"Bad"},
        {"no description", FailWithException(E_ACCESSDENIED, L""), L"EOleException", 0x80070005ul,
         L""},
        {"plain failure", FailWith(E_ACCESSDENIED), L"EOleSysError", 0x80070005ul,
         OleSysErrorMessage(E_ACCESSDENIED)},
        {"member refuses the call", FailWith(DISP_E_MEMBERNOTFOUND), L"EOleSysError",
         static_cast<unsigned long>(DISP_E_MEMBERNOTFOUND),
         OleSysErrorMessage(DISP_E_MEMBERNOTFOUND)},
    };
    for (const auto& c : cases) {
        FakeDispatch& object = MakeObject();
        object.AddMember(L"Add", c.handler);
        UniqueVariant argument = UniqueVariant::FromInt32(1);
        try {
            CallMethod(object, L"Add", argument.Get());
            // Records the failure without leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << c.what << ": no error";
        } catch (const EOleSysError& error) {
            // The handler above also catches the derived EOleException, so the class name is what
            // tells the two kinds apart.
            EXPECT_STREQ(error.ClassName(), c.className) << c.what;
            EXPECT_EQ(static_cast<unsigned long>(error.ErrorCode()), c.code) << c.what;
            EXPECT_EQ(error.Message(), c.message) << c.what;
        }
    }
}

TEST_F(Automation, DeferredExceptionInformationIsFilledInFirst) {
    FakeDispatch& object = MakeObject();
    object.AddMember(L"Add", [](DISPPARAMS&, VARIANT*, EXCEPINFO* info) {
        // An object may postpone filling in its exception information and leave a callback
        // instead. Code and description are still empty when Invoke returns, so a caller that
        // reads them before running the callback would miss both.
        info->pfnDeferredFillIn = [](EXCEPINFO* filled) -> HRESULT {
            filled->scode = E_FAIL;
            filled->bstrDescription = SysAllocString(L"Filled in later");
            return S_OK;
        };
        return DISP_E_EXCEPTION;
    });
    UniqueVariant argument = UniqueVariant::FromInt32(1);
    try {
        CallMethod(object, L"Add", argument.Get());
        FAIL() << "no error";
    } catch (const EOleException& error) {
        EXPECT_EQ(error.Message(), L"Filled in later");
        EXPECT_EQ(static_cast<unsigned long>(error.ErrorCode()), 0x80004005ul);
    }
}

// Returns the chosen code and leaves the output pointer untouched, even for S_OK. That makes it
// possible to imitate a factory that reports success but delivers no object.
struct FailingFactory final : ObjectFactory {
    HRESULT CreateInstance(const std::wstring&, ComPtr<IDispatch>&) override { return code; }
    HRESULT code = REGDB_E_CLASSNOTREG;
};

TEST_F(Automation, CreationFailureNamesTheProgId) {
    FailingFactory factory;
    const struct { HRESULT code; } cases[] = {{REGDB_E_CLASSNOTREG}, {E_ACCESSDENIED}, {S_OK}};
    for (const auto& c : cases) {
        factory.code = c.code;
        try {
            (void)CreateOleObject(factory, L"HNetCfg.FwPolicy2");
            ADD_FAILURE() << "no error for " << c.code;
        } catch (const EOleSysError& error) {
            // A factory that claims success without an object counts as lacking the interface.
            const HRESULT expected = c.code == S_OK ? E_NOINTERFACE : c.code;
            EXPECT_STREQ(error.ClassName(), L"EOleSysError");
            EXPECT_EQ(error.ErrorCode(), expected);
            EXPECT_EQ(error.Message(),
                      OleSysErrorMessage(expected) + L", ProgID: \"HNetCfg.FwPolicy2\"");
        }
    }
}

TEST_F(Automation, EnumeratorAndDispatchOfValues) {
    FakeDispatch& item = ledger_.Make<FakeDispatch>(L"item");
    FakeEnumerator& enumerator =
        ledger_.Make<FakeEnumerator>(L"enumerator", std::vector<IDispatch*>{&item});
    {
        UniqueVariant value;
        value.Get().vt = VT_UNKNOWN;
        value.Get().punkVal = static_cast<IEnumVARIANT*>(&enumerator);
        // The variant was filled by hand and will release what it holds when destroyed, so it
        // needs a reference of its own. Without this line the fake would be reported as
        // over-released.
        enumerator.AddRef();
        const ComPtr<IEnumVARIANT> found = EnumeratorOf(value.Get());
        EXPECT_EQ(found.Get(), static_cast<IEnumVARIANT*>(&enumerator));

        UniqueVariant element;
        ULONG fetched = 0;
        ASSERT_EQ(found->Next(1, element.Receive(), &fetched), S_OK);
        EXPECT_EQ(DispatchOf(element.Get()).Get(), &item);
        // The list is used up. Receive clears the variant first, which gives back the reference to
        // the item from the first Next.
        EXPECT_EQ(found->Next(1, element.Receive(), &fetched), S_FALSE);
    }
    const auto expectTypeMismatch = [](const VARIANT& value, HRESULT code) {
        try {
            (void)EnumeratorOf(value);
            ADD_FAILURE() << "no error";
        } catch (const EOleSysError& error) {
            EXPECT_EQ(error.ErrorCode(), code);
        }
    };
    const UniqueVariant number = UniqueVariant::FromInt32(3);
    expectTypeMismatch(number.Get(), DISP_E_TYPEMISMATCH);
    const UniqueVariant nothing = UniqueVariant::FromDispatch(nullptr);
    // A dispatch variant with a null pointer is reported as a type mismatch, just like a number,
    // before any interface could be asked for.
    expectTypeMismatch(nothing.Get(), DISP_E_TYPEMISMATCH);
    // A dispatch object that is no enumerator.
    const UniqueVariant notEnumerable = UniqueVariant::FromDispatch(&item);
    expectTypeMismatch(notEnumerable.Get(), E_NOINTERFACE);
}

TEST(VariantToText, ConvertsAsAutomationDoes) {
    EXPECT_EQ(VariantToText(UniqueVariant::FromText(L"C:\\\u00e9.exe").Get()), L"C:\\\u00e9.exe");
    EXPECT_EQ(VariantToText(UniqueVariant::FromInt32(42).Get()), L"42");
    EXPECT_EQ(VariantToText(UniqueVariant().Get()), L"");
    UniqueVariant nullText;
    nullText.Get().vt = VT_BSTR;
    nullText.Get().bstrVal = nullptr;
    // By Automation's convention a null BSTR is an empty string, so it must not be treated as an
    // error.
    EXPECT_EQ(VariantToText(nullText.Get()), L"");
    UniqueVariant null;
    null.Get().vt = VT_NULL;
    // Unlike VT_EMPTY, which converts to empty text, VT_NULL has no conversion to a string.
    EXPECT_THROW((void)VariantToText(null.Get()), EOleSysError);
}

// Follows one count through the steps: 1 when `first` takes the object, still 1 after the move, 0
// when a number replaces it, 1 when it is assigned again, and 0 once Receive empties the variant
// for reuse.
TEST(UniqueVariant, MovesAndReleasesWhatItHolds) {
    FakeLedger ledger;
    FakeDispatch& object = ledger.Make<FakeDispatch>(L"held");
    {
        UniqueVariant first = UniqueVariant::FromDispatch(&object);
        UniqueVariant second = std::move(first);
        EXPECT_EQ(first.Get().vt, VT_EMPTY);
        EXPECT_EQ(object.References(), 1);
        second = UniqueVariant::FromInt32(1);
        EXPECT_EQ(object.References(), 0);
        second = UniqueVariant::FromDispatch(&object);
        (void)second.Receive();
        EXPECT_EQ(second.Get().vt, VT_EMPTY);
    }
    EXPECT_EQ(ledger.Leaks(), "");
    EXPECT_EQ(UniqueVariant::FromBool(true).Get().boolVal, VARIANT_TRUE);
    EXPECT_EQ(static_cast<unsigned short>(VARIANT_TRUE), 0xFFFFu);
}

TEST(OleSysErrorMessage, SystemTextWithoutTrailingPunctuation) {
    for (HRESULT code : {E_ACCESSDENIED, E_NOTIMPL, E_OUTOFMEMORY}) {
        const std::wstring text = OleSysErrorMessage(code);
        ASSERT_FALSE(text.empty());
        EXPECT_NE(text.back(), L'.') << WideToUtf8(text);
        // Line breaks, tabs and spaces all compare less than or equal to a space, so this rules
        // out trailing whitespace.
        EXPECT_GT(text.back(), L' ') << WideToUtf8(text);
        // The ten characters are the start of the fallback text; finding them would mean that the
        // system's message was not used.
        EXPECT_NE(text.substr(0, 10), L"OLE error ") << WideToUtf8(text);
    }
    // A code without a system message falls back to its eight uppercase hexadecimal digits.
    EXPECT_EQ(OleSysErrorMessage(static_cast<long>(0x8004DEADul)), L"OLE error 8004DEAD");
}

// Dots and whitespace are stripped from the end in any mixture: "a. . \t" loses tab, space, dot,
// space and dot, leaving "a". The dot inside "v1.2 ok" stays because the text ends in a letter.
TEST(TrimTrailingPunctuation, Table) {
    const struct {
        std::wstring in, out;
    } cases[] = {
        {L"Access denied.\r\n", L"Access denied"},
        {L"a. . \t", L"a"},
        {L"v1.2 ok", L"v1.2 ok"},
        {L"...", L""},
        {L"", L""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TrimTrailingPunctuation(c.in), c.out) << WideToUtf8(c.in);
    }
}

// Real objects of the system, created through COM.
class RealAutomation : public ::testing::Test {
  protected:
    // SUCCEEDED also accepts S_FALSE, which COM returns when the thread is already initialized and
    // which needs a matching CoUninitialize too.
    void SetUp() override { ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr))); }
    void TearDown() override { CoUninitialize(); }
    ComObjectFactory factory_;
};

TEST_F(RealAutomation, UnknownProgIdRaisesEOleSysErrorNamingIt) {
    try {
        (void)CreateOleObject(factory_, L"Kestrin.NoSuchObject");
        FAIL() << "created";
    } catch (const EOleSysError& error) {
        EXPECT_STREQ(error.ClassName(), L"EOleSysError");
        // The ProgID can't be resolved to a class, so the failure comes before any attempt to
        // create an object.
        EXPECT_EQ(error.ErrorCode(), CO_E_CLASSSTRING);
        EXPECT_EQ(error.Message(),
                  OleSysErrorMessage(CO_E_CLASSSTRING) + L", ProgID: \"Kestrin.NoSuchObject\"");
    }
}

TEST_F(RealAutomation, ReadsAndAssignsMembersOfARealObject) {
    const ComPtr<IDispatch> dictionary = CreateOleObject(factory_, L"Scripting.Dictionary");
    EXPECT_EQ(VariantToText(GetMember(*dictionary.Get(), L"Count").Get()), L"0");
    UniqueVariant mode = UniqueVariant::FromInt32(1);
    // The dictionary accepts a new CompareMode only while it is empty, which the count of 0 has
    // just confirmed.
    SetMember(*dictionary.Get(), L"CompareMode", mode.Get());
    EXPECT_EQ(VariantToText(GetMember(*dictionary.Get(), L"CompareMode").Get()), L"1");
    EXPECT_THROW((void)GetMember(*dictionary.Get(), L"NoSuchMember"), EOleError);
    UniqueVariant key = UniqueVariant::FromText(L"absent");
    // Removing a key that is not there fails inside the object.
    EXPECT_THROW(CallMethod(*dictionary.Get(), L"Remove", key.Get()), EOleSysError);
}

}  // namespace
}  // namespace kestrin
