// One download by the web client, as the update run will drive it: for bench/https-throughput.
//
//   https_fetch --url URL --out PATH [--tls-key PINS] [--user U] [--proxy HOST:PORT]
//
// The password comes from the environment (FTP_PASSWORD), never the command line. Exit code 0
// when the file arrived; otherwise the failure's kind and message on stderr, exit code 1.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Platform/Http/HttpClient.h"
#include "StrLib/StrLib.h"
#include "UpdateInfo/SourceUrl.h"

int main(int argc, char** argv) {
    using namespace kestrin;
    std::string url, out, pins, user, proxy;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        std::string* value = option == "--url"       ? &url
                             : option == "--out"     ? &out
                             : option == "--tls-key" ? &pins
                             : option == "--user"    ? &user
                             : option == "--proxy"   ? &proxy
                                                     : nullptr;
        if (value == nullptr) {
            std::fputs(
                "usage: https_fetch --url URL --out PATH [--tls-key PINS] [--user U] "
                "[--proxy HOST:PORT] (password from FTP_PASSWORD)\n",
                stderr);
            return 2;
        }
        *value = argv[i + 1];
    }
    const HttpsUrlReading reading = ReadHttpsUrl(url);
    if (!reading.Url || out.empty()) {
        std::fprintf(stderr, "https_fetch: %s\n",
                     WideToUtf8(UrlProblemText(reading.Problem)).c_str());
        return 2;
    }
    HttpClient client;
    client.Url = *reading.Url;
    client.KeyPins = Utf8ToWide(pins);
    client.User = Utf8ToWide(user);
    if (const char* password = std::getenv("FTP_PASSWORD")) {
        client.Password = Utf8ToWide(password);
    }
    if (!proxy.empty()) {
        const ServerProxyReading named = ReadServerProxy(Utf8ToWide(proxy));
        if (named.Choice != ProxyChoice::Named) {
            std::fputs("https_fetch: --proxy takes HOST:PORT\n", stderr);
            return 2;
        }
        client.Proxy = named.Proxy;
    }
    try {
        client.Fetch(out);
    } catch (const HttpError& error) {
        std::fprintf(stderr, "https_fetch: %s\n", WideToUtf8(error.Message()).c_str());
        return 1;
    }
    return 0;
}
