// Fuzzes the settings reader with Update.ini as raw bytes, in each encoding it reads (UTF-8 with
// or without its byte order mark, UTF-16LE after its mark, bytes that are not UTF-8 as ANSI). Each
// input is read twice: as it is, and pushed behind comment lines so that the reader's size bound
// cuts it in the middle. The cut
// read must give exactly what the input's whole lines before the cut give when read alone: a
// line cut by the bound is never taken as a (shortened) value.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "UpdateInfo/ServerAddress.h"
#include "UpdateInfo/Settings.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

using kestrin::fuzz::Check;

// The reader keeps at most this many bytes of the file (UpdateInfo's bound).
constexpr std::size_t kSettingsLimit = 64 * 1024;
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeBom = "\xFF\xFE";

// ASCII text in UTF-16 little-endian.
std::string Utf16Le(std::string_view ascii) {
    std::string bytes;
    for (const char c : ascii) {
        bytes += c;
        bytes += '\0';
    }
    return bytes;
}

const std::filesystem::path& SettingsFile() {
    static const std::filesystem::path file = kestrin::fuzz::ScratchFile("Update.ini");
    return file;
}

kestrin::Settings Read(std::string_view content) {
    {
        std::ofstream out(SettingsFile(), std::ios::binary | std::ios::trunc);
        out.write(content.data(), static_cast<std::streamsize>(content.size()));
        Check(static_cast<bool>(out), "cannot write the settings file");
    }
    // LoadSettings never raises: an exception here ends the run as a finding.
    return kestrin::LoadSettings(SettingsFile());
}

// A value is one line's text after "=", blanks around it removed. A lone CR inside a line is
// kept as data: only LF ends a line (the FTP client refuses CR in what it sends).
void CheckValue(const std::wstring& value) {
    constexpr std::wstring_view kBlank = L" \t\r\n\v\f";
    Check(value.find(L'\n') == std::wstring::npos, "a value holding a line end");
    Check(value.empty() || (kBlank.find(value.front()) == std::wstring_view::npos &&
                            kBlank.find(value.back()) == std::wstring_view::npos),
          "a value with blanks around it");
}

// Every value the reader fills in.
constexpr std::wstring kestrin::Settings::*kValues[] = {
    &kestrin::Settings::ServerAddress,   &kestrin::Settings::ServerUser,
    &kestrin::Settings::ServerPassword,  &kestrin::Settings::ServerSite,
    &kestrin::Settings::UpdatePublisher, &kestrin::Settings::UpdatePublisherKey};

void CheckSame(const kestrin::Settings& a, const kestrin::Settings& b) {
    for (const auto value : kValues) {
        Check(a.*value == b.*value,
              "a file cut by the size bound reads differently from its whole lines");
    }
    Check(a.Encoding == b.Encoding, "a file cut by the size bound is taken for another encoding");
    Check(a.UnknownKeys == b.UnknownKeys,
          "a file cut by the size bound names other unknown keys than its whole lines");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const kestrin::Settings whole = Read(input);
    for (const auto value : kValues) {
        CheckValue(whole.*value);
    }
    // Whatever ServerAddress holds, reading it as a server list ends in entries or a problem.
    const kestrin::ServerAddressReading servers = kestrin::ReadServerAddress(whole.ServerAddress);
    Check(servers.Problem.empty() != servers.Entries.empty(),
          "a server list with both entries and a problem, or neither");
    Check(whole.ServerAddress.empty() || servers.Problem.empty() ||
              !kestrin::SettingsProblems(whole).empty(),
          "a malformed server list that the settings check does not report");
    if (input.size() < 2 || input.size() >= kSettingsLimit) {
        return 0;
    }

    // The byte order mark stays in front; comment lines, in the file's own encoding, fill the file
    // up to the bound so that it cuts the rest of the input in the middle. In UTF-16 everything
    // counts in two-byte units, and only a unit that is a line feed ends a line.
    const bool utf16 = input.substr(0, 2) == kUtf16LeBom;
    const std::string_view bom =
        utf16 ? kUtf16LeBom : (input.substr(0, 3) == kUtf8Bom ? kUtf8Bom : std::string_view());
    const std::size_t unit = utf16 ? 2 : 1;
    const std::string_view body = input.substr(bom.size());
    const std::size_t kept = body.size() / 2 / unit * unit;
    const std::size_t fill = kSettingsLimit - bom.size() - kept;
    std::string padding;
    while (padding.size() < fill) {
        const std::size_t line = std::min<std::size_t>((fill - padding.size()) / unit, 80);
        std::string comment(line, 'x');
        comment.front() = ';';
        comment.back() = '\n';
        padding += utf16 ? Utf16Le(comment) : comment;
    }
    const kestrin::Settings cut = Read(std::string(bom) + padding + std::string(body));

    // What the whole lines before the cut say, read from a file short enough not to be cut.
    std::size_t lineEnd = 0;
    for (std::size_t at = 0; at + unit <= kept; at += unit) {
        if (body[at] == '\n' && (unit == 1 || body[at + 1] == '\0')) {
            lineEnd = at + unit;
        }
    }
    CheckSame(cut, Read(std::string(bom) + padding + std::string(body.substr(0, lineEnd))));
    return 0;
}
