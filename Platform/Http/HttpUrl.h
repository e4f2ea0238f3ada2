#pragma once

// The https URLs the web client fetches: read from text (a setting, a redirect's Location) into
// their parts, and written back without anything secret.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrin {

// An https URL without user information or fragment.
struct HttpsUrl {
    // A host name in lower case, or an IP address literal (an IPv6 one without its brackets).
    std::string Host;
    bool HostIsIpv6 = false;
    std::uint16_t Port = 443;
    // The path from its first "/", with its query if any, as written (percent escapes kept).
    std::string Target = "/";

    // "host", "host:port" when the port is not 443, "[v6]" for an IPv6 literal: the Host
    // field's value and what CONNECT names (with the port always, see TunnelAuthority).
    [[nodiscard]] std::string Authority() const;
    // "host:port" always, brackets around an IPv6 literal: what a proxy's CONNECT names.
    [[nodiscard]] std::string TunnelAuthority() const;
    // "https://" + Authority() + Target.
    [[nodiscard]] std::string Text() const;

    friend bool operator==(const HttpsUrl&, const HttpsUrl&) = default;
};

// Why a text is not an https URL the client can fetch.
enum class UrlProblem {
    None,
    PlainHttp,     // "http://": the file would travel in clear
    NotHttps,      // no scheme, or one other than https
    Credentials,   // a user or password before "@"
    NoHost,        // nothing or a malformed host between "//" and the path
    BadPort,       // a port that is not a number in 1..65535
    BadCharacter,  // a character that a URL cannot hold (blank, control, non-ASCII, "\")
};

struct HttpsUrlReading {
    std::optional<HttpsUrl> Url;  // set when Problem is None
    UrlProblem Problem = UrlProblem::None;
};

// Reads an absolute https URL: "https://" (any case), a host (a name of letters, digits and
// hyphens in dot-separated labels of at most 63, at most 253 in all; an IPv4 address in dotted
// decimal; an IPv6 address in brackets), an optional ":port", then the path and query if any (an
// empty path is "/"); a fragment ("#...") is dropped. Never raises but std::bad_alloc.
[[nodiscard]] HttpsUrlReading ReadHttpsUrl(std::string_view text);

// Where a redirect's Location leads from `base`: an absolute URL (read as ReadHttpsUrl reads
// one), a network-path reference ("//host/path", https kept), or a path ("/path", or a relative
// one taken from the folder of base's path).
[[nodiscard]] HttpsUrlReading ResolveLocation(const HttpsUrl& base, std::string_view location);

// Words for people about `problem`, for a settings check or an error message.
[[nodiscard]] const wchar_t* UrlProblemText(UrlProblem problem) noexcept;

}  // namespace kestrin
