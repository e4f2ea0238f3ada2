/*
 * Checks the search for a firewall rule, the adding of one, and the pass over the five program
 * files that combines them. Most tests run against FakeFirewall and compare its recorded calls,
 * while a RecordingSink catches the messages that would be shown to the user. The recurring
 * contrast is that a failed search is silent and counts as "not present", whereas a failed
 * addition gives one message. Table tests make a new firewall for each case, and the last two
 * tests use the system's own COM objects and account functions.
 */
#include "FireWall/FireWall.h"

#include <gtest/gtest.h>

#include <regex>

#include "FireWall/RuleText.h"
#include "Platform/Com/OleError.h"
#include "StrLib/StrLib.h"
#include "tests/FireWall/FakeFirewall.h"

namespace kestrin {
namespace {

using testing::FailWith;
using testing::FailWithException;
using testing::FakeFirewall;

// Keeps each message in order, so tests can check the number of messages as well as their text.
class RecordingSink final : public MessageSink {
  public:
    void ShowMessage(const std::wstring& text) override { texts.push_back(text); }
    std::vector<std::wstring> texts;
};

constexpr wchar_t kPath[] = L"D:\\Apps\\Suite\\Update.exe";

// The five program files of D:\Apps\Suite, in the order their rules are ensured.
const std::vector<std::wstring> kSuitePaths = {
    L"D:\\Apps\\Suite\\Update.exe", L"D:\\Apps\\Suite\\UpdateContractor.exe",
    L"D:\\Apps\\Suite\\Solvane2.exe", L"D:\\Apps\\Suite\\Tarnik2.exe",
    L"D:\\Apps\\Suite\\Pellor2.exe"};

// Added gives values in Render's form, so plain paths need the type prefix: D:\a.exe becomes "BSTR
// D:\a.exe".
std::vector<std::wstring> Rendered(const std::vector<std::wstring>& paths) {
    std::vector<std::wstring> rendered;
    for (const auto& path : paths) {
        rendered.push_back(L"BSTR " + path);
    }
    return rendered;
}

// GoogleTest builds a new fixture for each test, so neither rules nor messages carry over.
class FireWallRules : public ::testing::Test {
  protected:
    // Runs after each test while firewall_ is still alive, so a reference that was not released
    // fails even a test that never looks for leaks. Firewalls made inside a test are not covered
    // and are checked there.
    void TearDown() override { EXPECT_EQ(firewall_.Leaks(), ""); }

    FakeFirewall firewall_;
    RecordingSink messages_;
};

TEST_F(FireWallRules, EmptyFirewallGetsFiveRulesInOrder) {
    AllowProgramsThroughFirewall(L"D:\\Apps\\Suite", firewall_, messages_);

    EXPECT_TRUE(messages_.texts.empty());
    EXPECT_EQ(firewall_.Added(), Rendered(kSuitePaths));
    // Every existence test and every addition has a policy object of its own.
    std::vector<std::wstring> expected;
    // Three requests for each file, fifteen in all: a policy for the search, a second one for the
    // addition, and then the rule object.
    for (int i = 0; i < 5; ++i) {
        expected.insert(expected.end(),
                        {L"HNetCfg.FwPolicy2", L"HNetCfg.FwPolicy2", L"HNetCfg.FWRule"});
    }
    EXPECT_EQ(firewall_.ProgIds(), expected);
}

// The first run has a trailing backslash and the second has none. Both must build the same paths,
// or the second search would miss the rules and the count would rise above five.
TEST_F(FireWallRules, SecondRunAddsNothing) {
    AllowProgramsThroughFirewall(L"D:\\Apps\\Suite\\", firewall_, messages_);
    ASSERT_EQ(firewall_.RuleCount(), 5u);
    AllowProgramsThroughFirewall(L"D:\\Apps\\Suite", firewall_, messages_);
    EXPECT_EQ(firewall_.RuleCount(), 5u);
    EXPECT_EQ(firewall_.PutsOnExistingRules(), 0);
    EXPECT_TRUE(messages_.texts.empty());
}

// The order matters as well as the values, since the whole list of assignments is compared. The
// rule's name comes from the path: the colon and backslashes give way to single spaces and the
// extension is dropped even in upper case, so D:\Apps\Suite\UpdateContractor.EXE becomes "D Apps
// Suite UpdateContractor".
TEST_F(FireWallRules, NewRuleGetsNineMembersInOrderWithExactTypesThenAdd) {
    // Differs from the fake's initial 3, so the 5 expected below can only have been read from the
    // policy.
    firewall_.SetProfiles(VT_I4, 5);
    AddFirewallRule(L"D:\\Apps\\Suite\\UpdateContractor.EXE", firewall_, messages_);

    EXPECT_TRUE(messages_.texts.empty());
    const std::vector<std::pair<std::wstring, std::wstring>> expected = {
        {L"Name", L"BSTR D Apps Suite UpdateContractor"},
        {L"Description", L"BSTR Allow network traffic"},
        {L"ApplicationName", L"BSTR* D:\\Apps\\Suite\\UpdateContractor.EXE"},
        {L"Protocol", L"I4 6"},
        {L"LocalPorts", L"I4 4000"},
        {L"Enabled", L"BOOL -1"},
        {L"Grouping", L"BSTR Kestrin 2000"},
        {L"Profiles", L"VARIANT* -> I4 5"},
        {L"Action", L"I4 1"},
    };
    std::vector<std::pair<std::wstring, std::wstring>> actual;
    for (const auto& assignment : firewall_.Assignments()) {
        actual.emplace_back(assignment.member, assignment.value);
    }
    EXPECT_EQ(actual, expected);
    EXPECT_EQ(firewall_.AddArguments(),
              std::vector<std::wstring>{L"VARIANT* -> DISPATCH new rule 1"});
    EXPECT_EQ(firewall_.RuleCount(), 1u);
}

TEST_F(FireWallRules, ProfilesArePassedOnUnchanged) {
    // Whatever the policy reports, of whatever type, is what the rule gets.
    firewall_.SetProfiles(VT_UI4, 0x7FFF0002);
    AddFirewallRule(kPath, firewall_, messages_);
    // Must stop the test on failure, because the next line indexes into the list.
    ASSERT_EQ(firewall_.Assignments().size(), 9u);
    // Index 7 is Profiles, the eighth of the nine assignments. 0x7FFF0002 is 2147418114, which
    // still fits a signed 32-bit value, so both sides print the same digits.
    EXPECT_EQ(firewall_.Assignments()[7].value, L"VARIANT* -> UI4 " + std::to_wstring(0x7FFF0002));
}

TEST_F(FireWallRules, ExistingRulesThatCountAsPresent) {
    struct Rule {
        const wchar_t* grouping;
        const wchar_t* applicationName;
    };
    // Group and path must match within one rule, the group exactly and the path without regard to
    // ASCII case. In "after other rules" the first rule has only the path right, the second has a
    // null group that must not end the search, the third has only the group right, and the fourth
    // matches both.
    const struct {
        const char* what;
        std::vector<Rule> rules;
        bool present;
    } cases[] = {
        {"exact", {{L"Kestrin 2000", kPath}}, true},
        {"path in other case", {{L"Kestrin 2000", L"d:\\apps\\suite\\update.exe"}}, true},
        {"after other rules",
         {{L"Other", kPath},
          {nullptr, L"x"},
          {L"Kestrin 2000", L"D:\\Other.exe"},
          {L"Kestrin 2000", L"D:\\APPS\\SUITE\\UPDATE.EXE"}},
         true},
        {"group in other case", {{L"kestrin 2000", kPath}}, false},
        {"other group", {{L"Kestrin", kPath}}, false},
        {"other path", {{L"Kestrin 2000", L"D:\\Apps\\Update.exe"}}, false},
        {"no rules", {}, false},
    };
    for (const auto& c : cases) {
        FakeFirewall firewall;
        for (const Rule& rule : c.rules) {
            firewall.AddExistingRule(rule.grouping, rule.applicationName);
        }
        EXPECT_EQ(FirewallRuleExists(kPath, firewall), c.present) << c.what;
        // Ensuring must agree with the search just made: no addition when the rule is present,
        // exactly one when it is not.
        EnsureFirewallRule(kPath, firewall, messages_);
        EXPECT_EQ(firewall.Added().size(), c.present ? 0u : 1u) << c.what;
        EXPECT_EQ(firewall.PutsOnExistingRules(), 0) << c.what;
        EXPECT_EQ(firewall.Leaks(), "") << c.what;
    }
    EXPECT_TRUE(messages_.texts.empty());
}

TEST_F(FireWallRules, DisabledOrBlockingRuleOfTheGroupCountsAndStaysUnchanged) {
    auto& disabled = firewall_.AddExistingRule(L"Kestrin 2000", kPath);
    // Stored directly, so it does not count as a put on an existing rule.
    firewall_.StoreNumber(disabled, L"Enabled", VT_BOOL, VARIANT_FALSE);
    auto& blocking = firewall_.AddExistingRule(L"Kestrin 2000", L"D:\\Apps\\Suite\\Pellor2.exe");
    firewall_.StoreNumber(blocking, L"Action", VT_I4, 0);

    AllowProgramsThroughFirewall(L"D:\\Apps\\Suite", firewall_, messages_);
    // Update.exe and Pellor2.exe have a rule of the group already, whatever its other members say,
    // so only the three files between them are added.
    EXPECT_EQ(firewall_.Added(),
              Rendered({L"D:\\Apps\\Suite\\UpdateContractor.exe", L"D:\\Apps\\Suite\\Solvane2.exe",
                        L"D:\\Apps\\Suite\\Tarnik2.exe"}));
    EXPECT_EQ(firewall_.PutsOnExistingRules(), 0);
}

TEST_F(FireWallRules, NonAsciiCaseDifferenceDoesNotMatch) {
    firewall_.AddExistingRule(L"Kestrin 2000", L"d:\\\u00e9t\u00e9\\update.exe");
    // Here only D and U differ in case, and both are ASCII, so the paths match. In the next line
    // the accented letters differ too, and these are compared exactly.
    EXPECT_TRUE(FirewallRuleExists(L"D:\\\u00e9t\u00e9\\Update.exe", firewall_));
    EXPECT_FALSE(FirewallRuleExists(L"D:\\\u00c9T\u00c9\\Update.exe", firewall_));
}

// Each case breaks the search at a different step. The answer is false every time, with nothing
// thrown to the caller and no reference left behind.
TEST_F(FireWallRules, UnreadableFirewallIsNotReportedByTheTest) {
    const struct {
        const char* what;
        void (*setUp)(FakeFirewall&);
    } cases[] = {
        {"policy", [](FakeFirewall& f) { f.policyCreation = REGDB_E_CLASSNOTREG; }},
        {"_NewEnum fails", [](FakeFirewall& f) { f.newEnumFailure = FailWith(E_NOTIMPL); }},
        {"_NewEnum raises",
         [](FakeFirewall& f) { f.newEnumFailure = FailWithException(E_FAIL, L"No"); }},
        {"_NewEnum not enumerable", [](FakeFirewall& f) { f.newEnumGivesNumber = true; }},
        {"Next fails", [](FakeFirewall& f) { f.nextFailure = E_FAIL; }},
        {"application name not text",
         [](FakeFirewall& f) {
             // The second rule would match, so the false result shows that an application name
             // that is no text ends the search instead of being skipped.
             f.AddExistingRule(L"Kestrin 2000", nullptr);
             f.AddExistingRule(L"Kestrin 2000", kPath);
         }},
    };
    for (const auto& c : cases) {
        FakeFirewall firewall;
        c.setUp(firewall);
        EXPECT_FALSE(FirewallRuleExists(kPath, firewall)) << c.what;
        EXPECT_EQ(firewall.Leaks(), "") << c.what;
    }
}

TEST_F(FireWallRules, AnErrorOfAnyKindWhileSearchingGivesFalseAndTheNextFilesFollow) {
    // Memory runs out while a rule is read: not one of our error kinds.
    firewall_.AddExistingRule(L"Kestrin 2000", kPath);
    // The switch acts on reads only, so the search fails while the assignments to new rules still
    // work.
    firewall_.badAllocOnReading = L"Grouping";
    EXPECT_FALSE(FirewallRuleExists(kPath, firewall_));

    AllowProgramsThroughFirewall(L"D:\\Apps\\Suite", firewall_, messages_);
    EXPECT_TRUE(messages_.texts.empty());
    // All five are added, Update.exe included although it has a rule already: a search that fails
    // counts as "not present".
    EXPECT_EQ(firewall_.Added(), Rendered(kSuitePaths));
}

TEST_F(FireWallRules, FailedAdditionShowsOneMessage) {
    // The wording belongs to the system and may vary, so it is fetched rather than written out.
    const std::wstring accessDenied = OleSysErrorMessage(E_ACCESSDENIED);
    // The text depends on the kind of error. EOleException is followed by a space, the
    // description, a space and the code in hexadecimal without padding, so 0x5A gives "5A" and an
    // empty description leaves two spaces in a row. The other two kinds are followed by a colon
    // and their message, with the ProgID appended when an object could not be created.
    const struct {
        const char* what;
        void (*setUp)(FakeFirewall&);
        std::wstring text;
    } cases[] = {
        {"Add raises",
         [](FakeFirewall& f) {
             f.addFailure = FailWithException(E_ACCESSDENIED, L"Access is denied.");
         },
         L"EOleException Access is denied. 80070005"},
        {"Add raises a small code",
         [](FakeFirewall& f) { f.addFailure = FailWithException(0x5A, L"Odd"); },
         L"EOleException Odd 5A"},
        {"Add fails", [](FakeFirewall& f) { f.addFailure = FailWith(E_ACCESSDENIED); },
         L"EOleSysError:" + accessDenied},
        {"unknown member", [](FakeFirewall& f) { f.missingRuleMember = L"LocalPorts"; },
         L"EOleError:Method 'LocalPorts' not supported by automation object"},
        {"profiles unreadable",
         [](FakeFirewall& f) { f.profilesFailure = FailWithException(E_NOTIMPL, L""); },
         L"EOleException  80004001"},
        {"rule not creatable", [](FakeFirewall& f) { f.ruleCreation = E_ACCESSDENIED; },
         L"EOleSysError:" + accessDenied + L", ProgID: \"HNetCfg.FWRule\""},
    };
    for (const auto& c : cases) {
        FakeFirewall firewall;
        c.setUp(firewall);
        RecordingSink messages;
        AddFirewallRule(kPath, firewall, messages);
        EXPECT_EQ(messages.texts, std::vector<std::wstring>{c.text}) << c.what;
        // Whichever step fails, no half-filled rule may end up in the firewall.
        EXPECT_EQ(firewall.RuleCount(), 0u) << c.what;
        EXPECT_EQ(firewall.Leaks(), "") << c.what;
    }
}

TEST_F(FireWallRules, UnknownMemberStopsBeforeAdd) {
    firewall_.missingRuleMember = L"LocalPorts";
    AddFirewallRule(kPath, firewall_, messages_);
    // Name, Description and ApplicationName, then Protocol. LocalPorts would be the fifth, and its
    // failure also prevents the assignments after it.
    ASSERT_EQ(firewall_.Assignments().size(), 3u + 1u);
    EXPECT_EQ(firewall_.Assignments().back().member, L"Protocol");
    EXPECT_TRUE(firewall_.AddArguments().empty());
}

// The search for each file fails as well, but silently, so there are five messages and not ten.
TEST_F(FireWallRules, PolicyThatCannotBeCreatedGivesFiveMessages) {
    firewall_.policyCreation = REGDB_E_CLASSNOTREG;
    AllowProgramsThroughFirewall(L"D:\\Apps\\Suite", firewall_, messages_);
    ASSERT_EQ(messages_.texts.size(), 5u);
    const std::wstring suffix = L", ProgID: \"HNetCfg.FwPolicy2\"";
    for (const auto& text : messages_.texts) {
        // Searching backwards from position 0 can only match at the very start, which makes this a
        // prefix test. The system's text in the middle is left unchecked.
        EXPECT_EQ(text.rfind(L"EOleSysError:", 0), 0u) << WideToUtf8(text);
        // With a shorter text the subtraction below would wrap around and substr would throw.
        ASSERT_GE(text.size(), suffix.size());
        EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix) << WideToUtf8(text);
    }
}

// Adding turns only automation errors into messages. Running out of memory reaches the caller,
// unlike in the search, which answers false. TearDown then checks that unwinding released the
// objects.
TEST_F(FireWallRules, OtherExceptionsPassOnAndReleaseEverything) {
    firewall_.throwBadAllocOnAdd = true;
    EXPECT_THROW(AddFirewallRule(kPath, firewall_, messages_), std::bad_alloc);
    EXPECT_TRUE(messages_.texts.empty());
}

// The firewall objects of the system itself. Wine's policy object has no working _NewEnum and
// fails CurrentProfileTypes, so every file's addition fails and is reported.
TEST(RealFirewall, EachFileReportsTheFailureOfTheSystemsObjects) {
    // S_OK requires that COM is not yet initialised on this thread, so earlier tests must have
    // balanced their calls.
    ASSERT_EQ(InitializeCom(), S_OK);
    RecordingSink messages;
    AllowProgramsThroughFirewall(L"C:\\Kestrin", messages);
    ComObjectFactory objects;
    const bool found = FirewallRuleExists(L"C:\\Kestrin\\Update.exe", objects);
    // Comes before the checks, because a failing ASSERT returns at once and would leave COM
    // initialised for the next test.
    UninitializeCom();
    EXPECT_FALSE(found);

    ASSERT_EQ(messages.texts.size(), 5u);
    // Wine supplies no description with its failure, so the message part may be empty.
    const std::wregex form(L"EOleException .* 8[0-9A-F]{7}");
    // The code must have eight hexadecimal digits starting with 8, as a failed HRESULT with its
    // top bit set does. The cause is the same for each file, so all texts must be equal.
    for (const auto& text : messages.texts) {
        EXPECT_TRUE(std::regex_match(text, form)) << WideToUtf8(text);
        EXPECT_EQ(text, messages.texts[0]);
    }
}

TEST(ComApartment, InitializeNestsAndAdministratorTestAnswers) {
    EXPECT_EQ(InitializeCom(), S_OK);
    // S_FALSE means that COM was already initialised on this thread. It still counts as a success
    // that needs its own uninitialise call, hence the two below.
    EXPECT_EQ(InitializeCom(), S_FALSE);
    UninitializeCom();
    UninitializeCom();
    // The shell's answer agrees with the token's membership of the Administrators group.
    SID_IDENTIFIER_AUTHORITY ntAuthority = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&ntAuthority, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                         DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                         &administrators));
    BOOL member = FALSE;
    // A null token stands for the identity of the calling thread.
    const BOOL checked = CheckTokenMembership(nullptr, administrators, &member);
    // Freed before the assertion, which would leave the function without releasing the SID.
    FreeSid(administrators);
    ASSERT_TRUE(checked);
    // Both are BOOL values, where any non-zero number means true, so they are reduced to bool
    // before being compared.
    EXPECT_EQ(IsUserAnAdmin() != 0, member != FALSE);
}

}  // namespace
}  // namespace kestrin
