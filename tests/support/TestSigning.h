#pragma once

// The signer of the tests' signing material. tests/signing/CMakeLists.txt reads the name from
// this line and hands it to make-signing-material, so the certificates and the tests that expect
// their signer agree.
#define KESTRIN_TEST_PUBLISHER "Kestrin Test Publisher"

namespace kestrin::test {

// The subject common name of the test publisher's certificates (publisher and impostor).
inline constexpr char kTestPublisher[] = KESTRIN_TEST_PUBLISHER;
inline constexpr wchar_t kTestPublisherWide[] = L"" KESTRIN_TEST_PUBLISHER;

}  // namespace kestrin::test
