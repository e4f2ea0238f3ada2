// Fuzzes the settings reader with Update.ini as raw bytes. Each input is read twice: as it is,
// and pushed behind comment lines so that the reader's size bound cuts it in the middle. The cut
// read must give exactly what the input's whole lines before the cut give when read alone: a
// line cut by the bound is never taken as a (shortened) value.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "UpdateInfo/UpdateInfo.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

using kestrin::fuzz::Check;

// The reader keeps at most this many bytes of the file (UpdateInfo's bound).
constexpr std::size_t kSettingsLimit = 64 * 1024;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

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
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const kestrin::Settings whole = Read(input);
    for (const auto value : kValues) {
        CheckValue(whole.*value);
    }
    if (input.size() < 2 || input.size() >= kSettingsLimit) {
        return 0;
    }

    // The BOM stays in front; comment lines fill the file up to the bound so that it cuts the
    // rest of the input in the middle.
    const std::string_view bom = input.substr(0, 3) == kBom ? kBom : std::string_view();
    const std::string_view body = input.substr(bom.size());
    const std::size_t kept = body.size() / 2;
    const std::size_t fill = kSettingsLimit - bom.size() - kept;
    std::string padding;
    while (padding.size() < fill) {
        const std::size_t line = std::min<std::size_t>(fill - padding.size(), 80);
        padding += ';';
        padding.append(line - 1, 'x');
        padding.back() = '\n';
    }
    const kestrin::Settings cut = Read(std::string(bom) + padding + std::string(body));

    // What the whole lines before the cut say, read from a file short enough not to be cut.
    const std::size_t lastBreak = body.substr(0, kept).find_last_of('\n');
    const std::string_view lines =
        lastBreak == std::string_view::npos ? std::string_view() : body.substr(0, lastBreak + 1);
    CheckSame(cut, Read(std::string(bom) + padding + std::string(lines)));
    return 0;
}
