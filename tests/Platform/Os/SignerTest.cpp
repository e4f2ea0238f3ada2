// The one rule that accepts the update program's signer, for both programs.
#include "Platform/Os/Signer.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrin {
namespace {

// Sixty-four equal digits make a well-formed pin, so a mismatch with kOtherPin is one of value and
// not of form.
const std::wstring kPin(64, L'a');
const std::wstring kOtherPin(64, L'b');

// In the rows, Accepted is true exactly when the other three fields are. Those three are judged
// independently: the invalid signature still reports a matching name and key, so a caller can tell
// which condition failed.
TEST(JudgeSignerTest, AcceptsOnlyAValidSignatureOfThePublisherWithAnAdmittedKey) {
    const struct {
        const char* name;
        SignatureInfo signature;
        // Compared with regard to case, and an empty publisher never counts as a match.
        std::wstring publisher;
        // Empty means that no pin is set and the key passes; a malformed pin such as xyz lets no
        // key pass.
        std::wstring publisherKey;
        SignerVerdict verdict;  // Accepted, Valid, NameMatches, KeyMatches
    } rows[] = {
        {"the publisher, no pin",
         {true, 0, L"Kestrin", kPin},
         L"Kestrin",
         L"",
         {true, true, true, true}},
        {"the publisher, its pin",
         {true, 0, L"Kestrin", kPin},
         L"Kestrin",
         kPin,
         {true, true, true, true}},
        {"the publisher's name with another key",
         {true, 0, L"Kestrin", kOtherPin},
         L"Kestrin",
         kPin,
         {false, true, true, false}},
        {"an invalid signature of the publisher",
         {false, -1, L"Kestrin", kPin},
         L"Kestrin",
         L"",
         {false, false, true, true}},
        {"another signer", {true, 0, L"Other", kPin}, L"Kestrin", L"", {false, true, false, true}},
        {"the name in another case",
         {true, 0, L"kestrin", kPin},
         L"Kestrin",
         L"",
         {false, true, false, true}},
        {"an empty publisher matches nothing, not even an empty name",
         {true, 0, L"", kPin},
         L"",
         L"",
         {false, true, false, true}},
        {"a malformed pin admits no key",
         {true, 0, L"Kestrin", kPin},
         L"Kestrin",
         L"xyz",
         {false, true, true, false}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The fields are compared one by one so that a failure shows which part of the verdict is
        // wrong, with the row's name from the trace.
        const SignerVerdict verdict = JudgeSigner(row.signature, row.publisher, row.publisherKey);
        EXPECT_EQ(verdict.Accepted, row.verdict.Accepted);
        EXPECT_EQ(verdict.Valid, row.verdict.Valid);
        EXPECT_EQ(verdict.NameMatches, row.verdict.NameMatches);
        EXPECT_EQ(verdict.KeyMatches, row.verdict.KeyMatches);
    }
}

}  // namespace
}  // namespace kestrin
