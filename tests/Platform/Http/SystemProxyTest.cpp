// The proxy lists and bypass lists that the user's Internet settings and configuration scripts
// hand out, read for an https URL.

#include <gtest/gtest.h>

#include <string>

#include "Platform/Http/SystemProxy.h"
#include "StrLib/StrLib.h"

namespace kestrin {
namespace {

TEST(SystemProxyList, TheEntryForHttpsOrEveryScheme) {
    const struct {
        const wchar_t* list;
        const char* proxy;  // empty: none
    } cases[] = {
        {L"proxy.corp.example:3128", "proxy.corp.example:3128"},
        {L"proxy.corp.example", "proxy.corp.example:80"},
        {L"http=h.example:80;https=s.example:8443", "s.example:8443"},
        {L"HTTPS=s.example:8443 ftp=f.example:21", "s.example:8443"},
        {L"http=h.example:80;ftp=f.example:21", ""},
        {L"http://10.0.0.1:8080/", "10.0.0.1:8080"},
        {L"[fd00::1]:3128", "[fd00::1]:3128"},
        {L"bad_host:1; good.example:3128", "good.example:3128"},
        {L"https=:0;p.example:1", "p.example:1"},
        {L"", ""},
        {L" ; ", ""},
    };
    for (const auto& c : cases) {
        const auto proxy = HttpsProxyFromList(c.list);
        EXPECT_EQ(proxy ? proxy->Text() : "", c.proxy) << WideToUtf8(c.list);
    }
}

// A list of several proxies (a script's "PROXY a; PROXY b" as WinHTTP hands it out) is the
// first and the ones to fail over to, in order, each once, the entries for other schemes left out.
TEST(SystemProxyList, EveryProxyForHttpsInOrder) {
    const struct {
        const wchar_t* list;
        const char* proxies;  // separated by blanks
    } cases[] = {
        {L"a.example:8080;b.example:8080", "a.example:8080 b.example:8080"},
        {L"a.example:8080 b.example:3128\tc.example", "a.example:8080 b.example:3128 c.example:80"},
        {L"http=h.example:80;https=s.example:1;https=t.example:2;u.example:3",
         "s.example:1 t.example:2 u.example:3"},
        {L"a.example:1;A.example:1;a.example:2", "a.example:1 a.example:2"},
        {L"a.example:1;bad_host:2;b.example:3", "a.example:1 b.example:3"},
        {L"p1:1;p2:2;p3:3;p4:4;p5:5", "p1:1 p2:2 p3:3 p4:4"},
        {L"http=h.example:80", ""},
    };
    for (const auto& c : cases) {
        std::string proxies;
        for (const HttpProxyAddress& proxy : HttpsProxiesFromList(c.list)) {
            if (!proxies.empty()) {
                proxies += ' ';
            }
            proxies += proxy.Text();
        }
        EXPECT_EQ(proxies, c.proxies) << WideToUtf8(c.list);
        const auto first = HttpsProxyFromList(c.list);
        EXPECT_EQ(first ? first->Text() : "", proxies.substr(0, proxies.find(' ')));
    }
}

TEST(SystemProxyBypass, LocalNamesAndPatterns) {
    const auto url = [](const char* text) { return *ReadHttpsUrl(text).Url; };
    const wchar_t* list = L"<local>;*.corp.example, 10.*  updates.example.com";
    EXPECT_TRUE(ProxyBypassed(list, url("https://intranet/")));
    EXPECT_TRUE(ProxyBypassed(list, url("https://files.CORP.example/")));
    EXPECT_TRUE(ProxyBypassed(list, url("https://10.1.2.3/")));
    EXPECT_TRUE(ProxyBypassed(list, url("https://updates.example.com/k/")));
    EXPECT_FALSE(ProxyBypassed(list, url("https://cdn.example.net/k/")));
    EXPECT_FALSE(ProxyBypassed(list, url("https://corp.example/")));
    EXPECT_FALSE(ProxyBypassed(list, url("https://[::1]/")));
    EXPECT_FALSE(ProxyBypassed(L"", url("https://intranet/")));
}

}  // namespace
}  // namespace kestrin
