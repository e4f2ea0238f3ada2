// Fuzzes what a web server or proxy may send: the input is split into lines as the client splits
// them (at LF, one CR before it dropped) and fed to the head parser until a head is complete; its
// Location goes through the redirect's resolution; whatever follows the head is decoded as a
// chunked body, in pieces whose sizes the input's first byte chooses, through a small output.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "Platform/Http/HttpError.h"
#include "Platform/Http/HttpReply.h"
#include "Platform/Http/HttpUrl.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

using kestrin::fuzz::Check;

void CheckHead(const kestrin::HttpHead& head) {
    Check(head.Status >= 100 && head.Status <= 599, "a status outside 100..599");
    Check(!(head.Chunked && head.ContentLength), "a chunked body that also has a length");
    Check(head.Location.size() <= kestrin::kMaxHttpLineLength, "a Location longer than a line");
    Check(head.ProxyAuthenticate.size() <= kestrin::kMaxAuthenticateFields,
          "more proxy schemes than are kept");
    const kestrin::HttpsUrl base{"a.test", false, 443, "/dir/file"};
    const kestrin::HttpsUrlReading next = kestrin::ResolveLocation(base, head.Location);
    Check(next.Url.has_value() == (next.Problem == kestrin::UrlProblem::None),
          "a redirect both resolved and refused");
    if (next.Url) {
        Check(!next.Url->Host.empty(), "a redirect to no host");
        Check(next.Url->Target.front() == '/', "a redirect target without its leading /");
        Check(next.Url->Host.find_first_of("@:/") == std::string::npos || next.Url->HostIsIpv6,
              "user information or a port in a resolved host");
        for (const char c : next.Url->Target) {
            Check(c > ' ' && c < 0x7F, "a redirect target that could forge a request line");
        }
    }
}

void DecodeChunked(std::string_view body, std::size_t step) {
    kestrin::ChunkedDecoder decoder;
    char out[7];
    try {
        while (!body.empty() && !decoder.Done()) {
            std::string_view piece = body.substr(0, step);
            const std::size_t before = piece.size();
            const std::size_t got = decoder.Decode(piece, out, sizeof out);
            Check(got <= sizeof out, "more decoded than the output holds");
            Check(got > 0 || piece.size() < before || decoder.Done(),
                  "a decode step that made no progress");
            body.remove_prefix(before - piece.size());
        }
    } catch (const kestrin::HttpError&) {
        // The client drops the connection after malformed framing.
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::size_t step = 1 + data[0] % 13;
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    kestrin::HttpHeadParser parser;
    try {
        while (!rest.empty()) {
            const std::size_t end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
            if (!line.empty() && line.back() == '\r') {
                line.remove_suffix(1);
            }
            if (parser.AddLine(line)) {
                CheckHead(parser.Head());
                break;
            }
        }
    } catch (const kestrin::HttpError&) {
        return 0;
    }
    DecodeChunked(rest, step);
    // Every line also as a URL a setting may hold.
    (void)kestrin::ReadHttpsUrl(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
