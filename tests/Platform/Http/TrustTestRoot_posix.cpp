// Natively, OpenSSL's default trusted roots, the machine's, are the web fixture's test root for
// the test program.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

class TrustTestRoot : public testing::Environment {
  public:
    void SetUp() override {
        const std::filesystem::path state = KESTRIN_WEB_STATE;
        ASSERT_EQ(setenv("SSL_CERT_FILE", (state / "tls" / "trusted.pem").c_str(), 1), 0);
        ASSERT_EQ(setenv("SSL_CERT_DIR", (state / "no-such-folder").c_str(), 1), 0);
    }
};
[[maybe_unused]] testing::Environment* const kTrust =
    testing::AddGlobalTestEnvironment(new TrustTestRoot);

}  // namespace
