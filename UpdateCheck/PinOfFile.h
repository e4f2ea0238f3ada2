#pragma once

// `UpdateCheck.exe /pin FILE`: the key pin that deployers copy into UpdatePublisherKey, taken from
// the certificate they hold or from a program they signed. Windows only: the system hashes the
// key and reads the signature.
#include <string>
#include <vector>

namespace kestrin {

// What `UpdateCheck.exe /pin FILE` prints for a file.
struct PinReport {
    bool Found = false;  // a pin was found
    // "UpdatePublisherKey=<pin>", for a program followed by a "signer" line (FormatCheckLine) with
    // the signer's name and whether this machine trusts the signature; otherwise what went wrong.
    std::vector<std::wstring> Lines;
};

// The UpdatePublisherKey pin of the certificate file `file` (DER, or the first certificate of a
// PEM file) or of the signer of the signed program `file` (a path as given on the command line).
// The pin of a program's signer is read whether or not the signature is valid: the signer line
// says which. Raises only std::bad_alloc.
[[nodiscard]] PinReport PinOfFile(const std::wstring& file);

}  // namespace kestrin
