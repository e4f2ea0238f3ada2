/*
 * Judges a signer by three separate tests and reports each result, so that a refusal can be traced
 * to its cause.
 */
#include "Platform/Os/Signer.h"

#include "Platform/Os/KeyPin.h"

namespace kestrin {

SignerVerdict JudgeSigner(const SignatureInfo& signature, const std::wstring& publisher,
                          const std::wstring& publisherKey) {
    SignerVerdict verdict;
    verdict.Valid = signature.Valid;
    // Without the emptiness test, an unreadable signer name would equal an empty publisher.
    verdict.NameMatches = !publisher.empty() && signature.SignerName == publisher;
    verdict.KeyMatches = PublisherKeyMatches(publisherKey, signature.SignerKeyPin);
    verdict.Accepted = verdict.Valid && verdict.NameMatches && verdict.KeyMatches;
    return verdict;
}

}  // namespace kestrin
