#pragma once

// `UpdateCheck.exe /pin FILE`: the key pin that deployers copy into UpdatePublisherKey or
// ServerTlsKey, taken from the certificate they hold or from a program they signed. How a file is
// told apart and which setting a certificate's pin is for are portable; reading the signature and
// hashing the key are done by the system (PinOfFile_win.cpp).
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace kestrin {

// What `UpdateCheck.exe /pin FILE` prints for a file.
struct PinReport {
    bool Found = false;  // a pin was found and may be used: the exit code is 0
    // With Found: the setting lines with the pin (PinLines), for a program followed by a "signer"
    // line (FormatCheckLine) with the signer's name. Otherwise what went wrong.
    std::vector<std::wstring> Lines;
};

// The pin of the certificate file `file` (DER, or PEM that begins the file) or of the signer of
// the signed program `file` (a path as given on the command line). A file that begins with "MZ"
// is a program and is judged by its signature only, whatever text it holds: a program with an
// invalid signature or none gives no pin. Raises only std::bad_alloc.
[[nodiscard]] PinReport PinOfFile(const std::wstring& file);

// Whether the file that begins with `start` is a program (its first bytes are "MZ"), which only
// its signature may speak for.
[[nodiscard]] bool IsProgramFile(std::span<const std::uint8_t> start) noexcept;

// `start` from its "-----BEGIN CERTIFICATE-----" line on when that line begins the file, after
// an optional UTF-8 byte order mark and blanks or line ends only; empty otherwise. PEM text
// further in (a certificate a program carries, text planted in a file) is never taken.
[[nodiscard]] std::span<const std::uint8_t> LeadingPem(
    std::span<const std::uint8_t> start) noexcept;

// What a certificate may be used for, as its extensions say.
struct CertificateUses {
    bool Authority = false;             // basic constraints: a certificate authority
    bool ServerAuthentication = false;  // extended key usage: server authentication (or any)
    bool CodeSigning = false;           // extended key usage: code signing (or any)
};

// The uses of the DER-encoded certificate `certificate`. A certificate without an extended key
// usage names neither use; one that cannot be read names none. Reads nothing outside it.
[[nodiscard]] CertificateUses UsesOf(std::span<const std::uint8_t> certificate) noexcept;

// The lines that /pin prints for the key pin `pin` of a certificate with `uses`: "ServerTlsKey=pin"
// for a server's certificate, "UpdatePublisherKey=pin" for a code-signing one; both, followed by
// a line that says why, for an authority or a certificate that names both uses or neither.
[[nodiscard]] std::vector<std::wstring> PinLines(const CertificateUses& uses,
                                                 const std::wstring& pin);

}  // namespace kestrin
