// Base64 of credentials and logon tokens: RFC 4648's test vectors, and what a proxy's challenge
// may not be.

#include <gtest/gtest.h>

#include <string>

#include "Platform/Http/Base64.h"

namespace kestrin {
namespace {

TEST(Base64, TheStandardsVectorsBothWays) {
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (const auto& [bytes, text] : vectors) {
        EXPECT_EQ(Base64Encode(bytes), text);
        EXPECT_EQ(Base64Decode(text), bytes);
    }
    const std::string all = [] {
        std::string b;
        for (int i = 0; i < 256; ++i) {
            b += static_cast<char>(i);
        }
        return b;
    }();
    EXPECT_EQ(Base64Decode(Base64Encode(all)), all);
}

TEST(Base64, RefusesWhatIsNotPaddedBase64) {
    for (const char* text : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v!A==", "Zm 9v", "=Zm9"}) {
        EXPECT_FALSE(Base64Decode(text)) << text;
    }
}

}  // namespace
}  // namespace kestrin
