#include "UpdateCheck/PinOfFile.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>

#include "Platform/File/File.h"
#include "Platform/Os/Authenticode.h"
#include "Platform/Os/KeyPin.h"
#include "UpdateCheck/CheckReport.h"

namespace kestrin {
namespace {

// A certificate file is a few kilobytes; a file beyond this is no certificate, so it is not read
// whole, only opened as a program.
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

}  // namespace

PinReport PinOfFile(const std::wstring& file) {
    PinReport report;
    const std::optional<std::vector<std::uint8_t>> start = ReadStart(std::filesystem::path(file));
    if (!start) {
        report.Lines.push_back(L"cannot read " + file);
        return report;
    }
    if (start->size() <= kMaxCertificateFileBytes) {
        const std::vector<std::uint8_t> certificate = CertificateOfFile(*start);
        if (!certificate.empty()) {
            const std::wstring pin = CertificateKeyPin(certificate);
            report.Found = !pin.empty();
            report.Lines.push_back(report.Found ? L"UpdatePublisherKey=" + pin
                                                : L"cannot hash the certificate's key");
            return report;
        }
    }
    // Read only: the program may stand where this user cannot change it, and nothing starts it.
    const FileHandle handle(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    const SignatureInfo info = handle ? InspectSignature(handle, file) : SignatureInfo{};
    if (info.SignerKeyPin.empty()) {
        report.Lines.push_back(file +
                               L" is neither a certificate (PEM or DER) nor a signed program");
        return report;
    }
    report.Found = true;
    report.Lines.push_back(L"UpdatePublisherKey=" + info.SignerKeyPin);
    const std::wstring signer = L"\"" + info.SignerName + L"\"";
    report.Lines.push_back(FormatCheckLine(
        info.Valid
            ? CheckLine{L"signer", true, signer + L", the signature is valid on this machine"}
            : CheckLine{L"signer", false,
                        signer + L", the signature is not valid on this machine: " +
                            TrustStatusText(info.Status)}));
    return report;
}

}  // namespace kestrin
