#include "UpdateCheck/PinOfFile.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>

#include "Platform/Os/Authenticode.h"
#include "Platform/Os/KeyPin.h"
#include "UpdateCheck/CheckReport.h"

namespace kestrin {
namespace {

// A certificate file is a few kilobytes; a file beyond this that is no program is taken for
// neither.
constexpr std::size_t kMaxCertificateFileBytes = 1024 * 1024;

// The first bytes of `file`, at most kMaxCertificateFileBytes + 1; nothing when it cannot be read.
std::optional<std::vector<std::uint8_t>> ReadStart(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(kMaxCertificateFileBytes + 1);
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// The pin of the signer of the program `file`, only when its signature is valid: a program that
// came over the network may carry anything, and its signature is all that speaks for it.
PinReport SignerPin(const std::wstring& file) {
    PinReport report;
    // Read only: the program may stand where this user cannot change it, and nothing starts it.
    const FileHandle handle(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    const SignatureInfo info = handle ? InspectSignature(handle, file) : SignatureInfo{};
    if (info.SignerKeyPin.empty()) {
        report.Lines.push_back(file + L" is a program without a signature that can be read");
        return report;
    }
    const std::wstring signer = L"\"" + info.SignerName + L"\"";
    if (!info.Valid) {
        report.Lines.push_back(FormatCheckLine(
            CheckLine{L"signer", false,
                      signer + L", the signature is not valid on this machine: " +
                          TrustStatusText(info.Status) + L"; no pin is taken from it"}));
        return report;
    }
    report.Found = true;
    report.Lines = PinLines(CertificateUses{.CodeSigning = true}, info.SignerKeyPin);
    report.Lines.push_back(FormatCheckLine(
        CheckLine{L"signer", true, signer + L", the signature is valid on this machine"}));
    return report;
}

}  // namespace

PinReport PinOfFile(const std::wstring& file) {
    PinReport report;
    const std::optional<std::vector<std::uint8_t>> start = ReadStart(std::filesystem::path(file));
    if (!start) {
        report.Lines.push_back(L"cannot read " + file);
        return report;
    }
    if (IsProgramFile(*start)) {
        return SignerPin(file);
    }
    std::vector<std::uint8_t> certificate;
    if (start->size() <= kMaxCertificateFileBytes) {
        const std::span<const std::uint8_t> pem = LeadingPem(*start);
        if (!pem.empty()) {
            certificate = CertificateOfFile(pem);
        } else if (!SubjectPublicKeyInfoOf(*start).empty()) {
            certificate = *start;
        }
    }
    if (certificate.empty()) {
        report.Lines.push_back(file +
                               L" is neither a certificate (PEM or DER) nor a signed program");
        return report;
    }
    const std::wstring pin = CertificateKeyPin(certificate);
    if (pin.empty()) {
        report.Lines.push_back(L"cannot hash the certificate's key");
        return report;
    }
    report.Found = true;
    report.Lines = PinLines(UsesOf(certificate), pin);
    return report;
}

}  // namespace kestrin
