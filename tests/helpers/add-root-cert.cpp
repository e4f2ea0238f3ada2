// Test helper: makes the machine trust a test root authority, as a deployer's machines trust
// their organisation's root. Adds the PEM or DER certificate file given as the one argument to
// the LocalMachine "Root" store (Wine's certutil does nothing). Exit code 0 on success.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fputs("usage: add-root-cert CERTIFICATE.pem\n", stderr);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    if (text.empty()) {
        std::fputs("add-root-cert: cannot read the certificate\n", stderr);
        return 1;
    }
    // PEM (or DER, which CRYPT_STRING_ANY takes as it is) to DER.
    DWORD size = 0;
    if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_ANY,
                              nullptr, &size, nullptr, nullptr)) {
        std::fputs("add-root-cert: not a certificate\n", stderr);
        return 1;
    }
    std::vector<BYTE> der(size);
    if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_ANY,
                              der.data(), &size, nullptr, nullptr)) {
        std::fputs("add-root-cert: not a certificate\n", stderr);
        return 1;
    }
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    if (store == nullptr) {
        std::fprintf(stderr, "add-root-cert: cannot open the Root store (%lu)\n", GetLastError());
        return 1;
    }
    const BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size,
                                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    const DWORD error = GetLastError();
    CertCloseStore(store, 0);
    if (!added) {
        std::fprintf(stderr, "add-root-cert: cannot add the certificate (%lu)\n", error);
        return 1;
    }
    return 0;
}
