#pragma once

// What the signature of a program file says, and the one rule that decides whether its signer is
// the expected publisher. Portable: the system reads the signature (Authenticode_win.cpp), this
// decides.
#include <string>

namespace kestrin {

// What the signature of a program file says.
struct SignatureInfo {
    // The system's trust verification of signed program files accepted the signature.
    bool Valid = false;
    // The verification's result: 0 when valid; an HRESULT saying why not otherwise.
    long Status = 0;
    // The simple display name of the signer's certificate; empty when the file has none that
    // could be read. Read from the signature even when it is not valid, to tell the causes of a
    // refusal apart: trust it only together with Valid.
    std::wstring SignerName;
    // The SHA-256 of the DER SubjectPublicKeyInfo of the same certificate, 64 lowercase hex
    // digits; empty when there is none. Same caveat as SignerName.
    std::wstring SignerKeyPin;
};

// Whether a signer is accepted, and why not.
struct SignerVerdict {
    bool Accepted = false;     // all three below
    bool Valid = false;        // the signature is valid
    bool NameMatches = false;  // the signer's name is the publisher setting, exactly
    bool KeyMatches = false;   // the pin setting admits the signer's key
};

// The rule for the update program's signer: a valid signature whose signer's simple display name
// equals `publisher` exactly (an empty publisher matches nothing) and whose key the pin setting
// `publisherKey` admits (PublisherKeyMatches: empty admits any key, a malformed one none). Both
// the run and the deployers' check judge by this function only.
[[nodiscard]] SignerVerdict JudgeSigner(const SignatureInfo& signature,
                                        const std::wstring& publisher,
                                        const std::wstring& publisherKey);

}  // namespace kestrin
