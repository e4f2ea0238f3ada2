// The https URLs the client fetches, and where a redirect's Location leads.

#include <gtest/gtest.h>

#include <string>

#include "Platform/Http/HttpUrl.h"

namespace kestrin {
namespace {

struct UrlCase {
    const char* Text;
    const char* Host;  // empty: refused
    int Port;
    const char* Target;
    UrlProblem Problem;
};

TEST(HttpsUrlReading, TableOfForms) {
    const UrlCase cases[] = {
        {"https://updates.example.com/kestrin/", "updates.example.com", 443, "/kestrin/",
         UrlProblem::None},
        {"HTTPS://Updates.Example.COM.:8443", "updates.example.com", 8443, "/", UrlProblem::None},
        {"https://192.0.2.7/a?b=c#frag", "192.0.2.7", 443, "/a?b=c", UrlProblem::None},
        {"https://[2001:DB8::5]:444/x/", "2001:db8::5", 444, "/x/", UrlProblem::None},
        {"https://[::1]/", "::1", 443, "/", UrlProblem::None},
        {"https://host?q", "host", 443, "/?q", UrlProblem::None},
        {"http://updates.example.com/", "", 0, "", UrlProblem::PlainHttp},
        {"ftp://host/", "", 0, "", UrlProblem::NotHttps},
        {"updates.example.com/x/", "", 0, "", UrlProblem::NotHttps},
        {"https://user:secret@host/", "", 0, "", UrlProblem::Credentials},
        {"https://user@host/", "", 0, "", UrlProblem::Credentials},
        {"https:///x/", "", 0, "", UrlProblem::NoHost},
        {"https://-bad.example/", "", 0, "", UrlProblem::NoHost},
        {"https://1.2.3.256/", "", 0, "", UrlProblem::NoHost},
        {"https://[::1/", "", 0, "", UrlProblem::NoHost},
        {"https://[zz::1]/", "", 0, "", UrlProblem::NoHost},
        {"https://host:0/", "", 0, "", UrlProblem::BadPort},
        {"https://host:65536/", "", 0, "", UrlProblem::BadPort},
        {"https://host:/", "", 0, "", UrlProblem::BadPort},
        {"https://host:44x/", "", 0, "", UrlProblem::BadPort},
        {"https://host/a b/", "", 0, "", UrlProblem::BadCharacter},
        {"https://host/a\r\nX: y", "", 0, "", UrlProblem::BadCharacter},
        {"https://host\\x/", "", 0, "", UrlProblem::BadCharacter},
    };
    for (const UrlCase& c : cases) {
        const HttpsUrlReading reading = ReadHttpsUrl(c.Text);
        EXPECT_EQ(reading.Problem, c.Problem) << c.Text;
        if (*c.Host == '\0') {
            EXPECT_FALSE(reading.Url) << c.Text;
            continue;
        }
        ASSERT_TRUE(reading.Url) << c.Text;
        EXPECT_EQ(reading.Url->Host, c.Host) << c.Text;
        EXPECT_EQ(reading.Url->Port, c.Port) << c.Text;
        EXPECT_EQ(reading.Url->Target, c.Target) << c.Text;
    }
}

TEST(HttpsUrlReading, WrittenBackWithBracketsAndThePortOnlyWhereNeeded) {
    EXPECT_EQ(ReadHttpsUrl("https://[::1]:8443/a/").Url->Text(), "https://[::1]:8443/a/");
    EXPECT_EQ(ReadHttpsUrl("https://Host:443/a/").Url->Text(), "https://host/a/");
    EXPECT_EQ(ReadHttpsUrl("https://host/").Url->TunnelAuthority(), "host:443");
    EXPECT_EQ(ReadHttpsUrl("https://[::1]/").Url->TunnelAuthority(), "[::1]:443");
}

TEST(RedirectLocation, ResolvedAgainstTheUrlAskedFor) {
    const HttpsUrl base = *ReadHttpsUrl("https://a.test:8443/dir/UpdateContractor.exe").Url;
    struct Case {
        const char* Location;
        const char* Expected;  // empty: refused
        UrlProblem Problem;
    };
    const Case cases[] = {
        {"https://b.test/x", "https://b.test/x", UrlProblem::None},
        {"//b.test/y", "https://b.test/y", UrlProblem::None},
        {"/other/file", "https://a.test:8443/other/file", UrlProblem::None},
        {"file2?v=1", "https://a.test:8443/dir/file2?v=1", UrlProblem::None},
        {"http://b.test/x", "", UrlProblem::PlainHttp},
        {"HTTP://b.test/x", "", UrlProblem::PlainHttp},
        {"ftp://b.test/x", "", UrlProblem::NotHttps},
        {"https://u:p@b.test/", "", UrlProblem::Credentials},
        {"", "", UrlProblem::NoHost},
        {"/a b", "", UrlProblem::BadCharacter},
    };
    for (const Case& c : cases) {
        const HttpsUrlReading next = ResolveLocation(base, c.Location);
        EXPECT_EQ(next.Problem, c.Problem) << c.Location;
        if (*c.Expected != '\0') {
            ASSERT_TRUE(next.Url) << c.Location;
            EXPECT_EQ(next.Url->Text(), c.Expected);
        }
    }
}

}  // namespace
}  // namespace kestrin
