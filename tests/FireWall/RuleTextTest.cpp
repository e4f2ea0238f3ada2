#include "FireWall/RuleText.h"

#include <gtest/gtest.h>

#include "StrLib/StrLib.h"

namespace kestrin {
namespace {

TEST(FirewallProgramPaths, FiveFilesInOrderWithOrWithoutTrailingBackslash) {
    const std::array<std::wstring, 5> expected = {
        L"D:\\Apps\\Suite\\Update.exe", L"D:\\Apps\\Suite\\UpdateContractor.exe",
        L"D:\\Apps\\Suite\\Solvane2.exe", L"D:\\Apps\\Suite\\Tarnik2.exe",
        L"D:\\Apps\\Suite\\Pellor2.exe"};
    EXPECT_EQ(FirewallProgramPaths(L"D:\\Apps\\Suite"), expected);
    EXPECT_EQ(FirewallProgramPaths(L"D:\\Apps\\Suite\\"), expected);
}

TEST(FirewallProgramPaths, EmptyDirectoryGivesBareFileNames) {
    const std::array<std::wstring, 5> expected = {L"Update.exe", L"UpdateContractor.exe",
                                                  L"Solvane2.exe", L"Tarnik2.exe", L"Pellor2.exe"};
    EXPECT_EQ(FirewallProgramPaths(L""), expected);
}

TEST(FirewallRuleName, Table) {
    const struct {
        std::wstring path, name;
    } cases[] = {
        {L"D:\\Apps\\Suite\\Update.exe", L"D Apps Suite Update"},
        {L"D:\\Apps\\Suite\\UpdateContractor.EXE", L"D Apps Suite UpdateContractor"},
        {L"d:\\apps\\Pellor2.eXe", L"d apps Pellor2"},
        {L"D:\\Tools.exe\\Update.exe", L"D Tools Update"},
        {L"a..exeexe", L"a"},
        {L"\\\\server\\share\\Update.exe", L"  server share Update"},
        {L"Update.exe", L"Update"},
        {L"", L""},
        // Only ":" followed by a backslash becomes one space; other colons stay.
        {L"C:Update.exe", L"C:Update"},
        {L"D:\\\\x.exe", L"D  x"},
        // Non-ASCII text passes through; only ASCII letters are folded when matching.
        {L"D:\\\u00c9t\u00e9\\Update.\u0415XE", L"D \u00c9t\u00e9 Update.\u0415XE"},
        {L"D:\\Suite\\Update.exe.bak", L"D Suite Update.bak"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FirewallRuleName(c.path), c.name) << WideToUtf8(c.path);
    }
}

TEST(ReplaceTextNoCase, Table) {
    const struct {
        std::wstring text, search, replacement, result;
    } cases[] = {
        // Rescanning from the start: removals that form a new occurrence remove it too.
        {L"a..exeexe", L".exe", L"", L"a"},
        {L"..EX.exeE", L".exe", L"", L"."},
        {L"xAbC", L"abc", L"-", L"x-"},
        {L"no match", L"zz", L"y", L"no match"},
        {L"\\\\a\\", L"\\", L" ", L"  a "},
        // A same-length replacement that re-forms its search text is rescanned until done.
        {L"aab", L"ab", L"ba", L"baa"},
        {L"aabb", L"ab", L"ba", L"bbaa"},
        // Replacement containing the search text: each original occurrence is replaced once.
        {L"axbX", L"x", L"xx", L"axxbxx"},
        {L"aXbx", L"x", L"X", L"aXbX"},
        {L"abab", L"ab", L"[AB]", L"[AB][AB]"},
        // An empty search text changes nothing.
        {L"abc", L"", L"z", L"abc"},
        {L"", L"", L"", L""},
        // A replacement that keeps re-forming its search text without end.
        {L"aab", L"ab", L"bbaa", L"abbaa"},
        // Only ASCII letters are folded.
        {L"\u00e9X\u00c9x", L"\u00e9x", L"-", L"-\u00c9x"},
    };
    for (const auto& c : cases) {
        std::wstring text = c.text;
        ReplaceTextNoCase(text, c.search, c.replacement);
        EXPECT_EQ(text, c.result) << WideToUtf8(c.text) << " / " << WideToUtf8(c.search) << " / "
                                  << WideToUtf8(c.replacement);
    }
}

TEST(ReplaceTextNoCase, LongNestedTextsFinishWithTheFullResult) {
    // Each removal forms the next ".exe" from the characters on both of its sides.
    std::wstring nested = L"a" + std::wstring(20000, L'.');
    for (int i = 0; i < 20000; ++i) {
        nested += (i % 2 == 0) ? L"exe" : L"EXE";
    }
    ReplaceTextNoCase(nested, L".exe", L"");
    EXPECT_EQ(nested, L"a");

    // A replacement that re-forms its search text without end falls back to one pass.
    std::wstring growing = std::wstring(2000, L'a') + L"b";
    ReplaceTextNoCase(growing, L"ab", L"bbaa");
    EXPECT_EQ(growing, std::wstring(1999, L'a') + L"bbaa");
}

TEST(ReplaceTextNoCase, LoopsThatEndWithinTheBudgetGiveTheRescanningResult) {
    const auto repeated = [](std::size_t count, const wchar_t* piece) {
        std::wstring text;
        for (std::size_t i = 0; i < count; ++i) {
            text += piece;
        }
        return text;
    };
    const struct {
        std::wstring text, search, replacement, result;
    } cases[] = {
        // "ab" -> "ba" moves each "b" past each "a": n * n replacements for n of each.
        {repeated(17, L"a") + repeated(17, L"b"), L"ab", L"ba",
         repeated(17, L"b") + repeated(17, L"a")},
        {repeated(50, L"a") + repeated(50, L"b"), L"ab", L"ba",
         repeated(50, L"b") + repeated(50, L"a")},
        // The letters moved are those of the replacement.
        {repeated(300, L"A") + repeated(300, L"b"), L"ab", L"Ba",
         repeated(300, L"B") + repeated(300, L"a")},
        // "ab" -> "bba" on k "a"s and one "b" ends after 2^k - 1 replacements. For k = 6 that is
        // 63 of a budget of 8 * 8 = 64.
        {repeated(6, L"a") + L"b", L"ab", L"bba", repeated(64, L"b") + repeated(6, L"a")},
        // For k = 7 it is 127 of 9 * 9 = 81: the budget runs out and each original occurrence
        // is replaced once instead.
        {repeated(7, L"a") + L"b", L"ab", L"bba", repeated(6, L"a") + L"bba"},
    };
    for (const auto& c : cases) {
        std::wstring text = c.text;
        ReplaceTextNoCase(text, c.search, c.replacement);
        EXPECT_EQ(text, c.result) << WideToUtf8(c.text) << " / " << WideToUtf8(c.search) << " / "
                                  << WideToUtf8(c.replacement);
    }
}

TEST(RuleIdentity, GroupComparedExactly) {
    const struct {
        std::wstring grouping;
        bool same;
    } cases[] = {
        {L"Kestrin 2000", true},
        {L"kestrin 2000", false},
        {L"KESTRIN 2000", false},
        {L"Kestrin 2000 ", false},
        {L"", false},
        {L"Kestrin\u00a02000", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsFirewallRuleGroup(c.grouping), c.same) << WideToUtf8(c.grouping);
    }
}

TEST(RuleIdentity, PathUpperCasedInAsciiOnly) {
    const struct {
        std::wstring path, applicationName;
        bool same;
    } cases[] = {
        {L"D:\\Apps\\Suite\\Update.exe", L"d:\\apps\\suite\\update.exe", true},
        {L"D:\\Apps\\Suite\\Update.exe", L"D:\\APPS\\SUITE\\UPDATE.EXE", true},
        {L"D:\\\u00c9t\u00e9\\Update.exe", L"d:\\\u00c9t\u00e9\\update.exe", true},
        {L"D:\\\u00c9t\u00e9\\Update.exe", L"D:\\\u00e9T\u00c9\\Update.exe", false},
        {L"D:\\Apps\\Suite\\Update.exe", L"D:/Apps/Suite/Update.exe", false},
        {L"D:\\Apps\\Suite\\Update.exe", L"D:\\Apps\\Suite\\Update.exe ", false},
        {L"Update.exe", L"", false},
        {L"", L"", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(IsSameApplication(c.path, c.applicationName), c.same)
            << WideToUtf8(c.path) << " / " << WideToUtf8(c.applicationName);
    }
}

}  // namespace
}  // namespace kestrin
