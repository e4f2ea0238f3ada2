/*
 * Builds the text block of one run, adds it to a bounded log in the user's folder, and reads the
 * last block back. Each piece of a block goes through RecordLine, which makes it one line and ends
 * it with CR LF; LastRunBlock relies on that shape to find where the last block begins. Adding a
 * block works in a held folder and writes old text and new block together as a fresh file, instead
 * of appending in place. Failures on that path come back as NotWritten, not as exceptions.
 */
#include "UpdateRun/RunRecord.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <utility>

#include "Platform/File/File.h"
#include "StrLib/StrLib.h"

namespace kestrin {
namespace {

namespace fs = std::filesystem;

constexpr char kUtf8Bom[] = "\xEF\xBB\xBF";
// Kept apart from the array, whose sizeof is 4 because of its terminating zero.
constexpr std::size_t kUtf8BomSize = 3;

// Days since 1970-01-01 of a civil date (proleptic Gregorian), for the offset from UTC.
std::int64_t DaysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // Years are counted from March, so that a leap day is the last day of its year. January and
    // February therefore belong to the year before: 1970-01-01 is handled as year 1969.
    year -= month <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted first: year -1 gives -400 /
    // 400 = -1, not era 0.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    // With March as month 0, (153 * m + 2) / 5 is the number of days before month m: 31 for April
    // (m = 1), 306 for January (m = 10).
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era of 400 years has 146097 days. For 1970-01-01 the era is 4 and the day of the era
    // 135080, so 584388 + 135080 - 719468 = 0.
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// Counts the fields as if they were UTC. The difference between the local and the UTC reading of
// one instant is then the offset, even across midnight: 01:30 on the 2nd against 23:30 on the 1st
// gives 7200.
std::int64_t SecondsOf(const std::tm& time) {
    return DaysFromCivil(std::int64_t{time.tm_year} + 1900, static_cast<unsigned>(time.tm_mon + 1),
                         static_cast<unsigned>(time.tm_mday)) *
               86400 +
           time.tm_hour * 3600 + time.tm_min * 60 + time.tm_sec;
}

std::string RecordLine(const std::wstring& text) {
    std::wstring line = SingleLine(text);
    // The limit counts wide characters before the conversion to UTF-8, and the dots come on top: a
    // cut line has 2003 characters, and may take more bytes.
    if (line.size() > kRunRecordLineLimit) {
        line.resize(kRunRecordLineLimit);
        line += L"...";
    }
    return WideToUtf8(line) + "\r\n";
}

// Text shorter than the mark, empty text included, compares unequal and gives false.
bool StartsWithBom(const std::string& bytes) {
    return bytes.compare(0, kUtf8BomSize, kUtf8Bom) == 0;
}

// `bytes` has to be the whole record, byte order mark included, since nothing of the earlier file
// is carried over here.
void WriteNew(const HeldFolder& folder, const std::string& bytes) {
    NewFile record = folder.CreateFresh(kRunRecordFileName);
    record.Write(bytes.data(), bytes.size());
    record.Close();
}

}  // namespace

std::wstring LocalTimeText(std::time_t time) {
    // The standard library's own buffers: Update.exe has one thread, and the values are copied
    // at once.
    const std::tm* localPart = std::localtime(&time);
    if (localPart == nullptr) {
        return L"(unknown time)";
    }
    // Copied before gmtime is called, which may reuse the buffer that localtime returned.
    const std::tm local = *localPart;
    const std::tm* utcPart = std::gmtime(&time);
    const std::int64_t offset = utcPart == nullptr ? 0 : (SecondsOf(local) - SecondsOf(*utcPart));
    // The size is split into hours and minutes without its sign, which is printed once: -12600
    // seconds gives 210 minutes and reads "UTC-03:30".
    const std::int64_t minutes = (offset < 0 ? -offset : offset) / 60;
    wchar_t text[64];
    std::swprintf(text, sizeof text / sizeof text[0],
                  L"%04d-%02d-%02d %02d:%02d:%02d UTC%lc%02d:%02d", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<wint_t>(offset < 0 ? L'-' : L'+'), static_cast<int>(minutes / 60),
                  static_cast<int>(minutes % 60));
    return text;
}

std::string RunRecordBlock(const RunFacts& facts) {
    std::string block = RecordLine(kRunRecordBlockStart + LocalTimeText(facts.Started) + L" ====");
    block += RecordLine(L"version: Update.exe " + facts.Version);
    block += RecordLine(L"program folder: " + facts.ProgramFolder);
    if (!facts.FirewallChecked) {
        block += RecordLine(CheckLineText(FirewallNotChecked()));
    }
    for (const CheckLine& line : facts.Firewall) {
        block += RecordLine(CheckLineText(line));
    }
    for (const CheckLine& line : facts.Steps) {
        block += RecordLine(CheckLineText(line));
    }
    block += RecordLine(facts.Shown.empty() ? std::wstring(L"shown: nothing, the window closed")
                                            : L"shown: \"" + facts.Shown + L"\"");
    return block;
}

fs::path RunRecordFile(const fs::path& localDataFolder) {
    // These names have to match the folders MakeRunRecordFolder enters, or the reader would look
    // where nothing is written.
    return localDataFolder / kRunRecordCompany / kRunRecordProduct / kRunRecordFileName;
}

std::optional<HeldFolder> MakeRunRecordFolder(const fs::path& localDataFolder) noexcept {
    if (localDataFolder.empty()) {
        return std::nullopt;
    }
    std::optional<HeldFolder> local = HeldFolder::Open(localDataFolder);
    if (!local) {
        return std::nullopt;
    }
    std::optional<HeldFolder> company = HeldFolder::Enter(std::move(*local), kRunRecordCompany);
    if (!company) {
        return std::nullopt;
    }
    return HeldFolder::Enter(std::move(*company), kRunRecordProduct);
}

RecordWrite AppendRunRecord(const HeldFolder& folder, const std::string& block, std::size_t limit,
                            const std::function<void()>& afterCheck) noexcept {
    try {
        const EntryKind kind = folder.KindOf(kRunRecordFileName);
        if (kind != EntryKind::None && kind != EntryKind::File) {
            // A folder, a link or a device at the name: the record is not ours to write this run.
            return RecordWrite::NotWritten;
        }
        std::optional<std::string> old;
        if (kind == EntryKind::File) {
            old = folder.ReadSoleFile(kRunRecordFileName, limit);
        }
        if (afterCheck) {
            afterCheck();
        }
        std::string record;
        if (kind == EntryKind::File) {
            // Reaching the limit exactly still fits: with a limit of 100, 60 old bytes take a
            // block of 40, while a block of 41 starts a new record.
            if (old && old->size() + block.size() <= limit) {
                record = std::move(*old);
            } else {
                // Full (or grown past the bound by others, unreadable, or a hard link): kept once,
                // as itself.
                if (!folder.Remove(kRunRecordOldFileName) ||
                    !folder.Rename(kRunRecordFileName, kRunRecordOldFileName)) {
                    // The old text is still under the record's name here, and WriteNew would
                    // replace it, so this run's block is given up instead.
                    return RecordWrite::NotWritten;
                }
                WriteNew(folder, kUtf8Bom + block);
                return RecordWrite::RolledOver;
            }
        }
        // True for a record that is just beginning, whose text is empty, and for an existing one
        // that has lost its mark.
        if (!StartsWithBom(record)) {
            record.insert(0, kUtf8Bom);
        }
        record += block;
        WriteNew(folder, record);
        return RecordWrite::Written;
    } catch (...) {
        // A record that cannot be written changes nothing of the run.
        return RecordWrite::NotWritten;
    }
}

RecordWrite AppendRunRecord(const fs::path& file, const std::string& block,
                            std::size_t limit) noexcept {
    const std::optional<HeldFolder> folder = HeldFolder::Open(file.parent_path());
    // The other overload writes to kRunRecordFileName whatever name was asked for, so a different
    // name is turned away here.
    if (!folder || file.filename() != kRunRecordFileName) {
        return RecordWrite::NotWritten;
    }
    return AppendRunRecord(*folder, block, limit);
}

std::optional<std::wstring> LastRunBlock(const std::string& record) {
    const std::string text = StartsWithBom(record) ? record.substr(kUtf8BomSize) : record;
    const std::string start = WideToUtf8(kRunRecordBlockStart);
    // The line break is part of the search, so the start text in the middle of a line does not
    // count as a block. The 2 added below steps over that CR LF.
    std::size_t at = text.rfind("\r\n" + start);
    if (at != std::string::npos) {
        at += 2;
    } else if (text.compare(0, start.size(), start) == 0) {
        at = 0;
    } else {
        return std::nullopt;
    }
    // Each line is made one line again: the file is the user's own and may have been edited.
    const std::wstring rest = Utf8ToWide(text.substr(at));
    std::wstring block;
    std::size_t begin = 0;
    while (begin < rest.size()) {
        std::size_t end = rest.find(L'\n', begin);
        if (end == std::wstring::npos) {
            end = rest.size();
        }
        std::wstring line = rest.substr(begin, end - begin);
        if (!line.empty() && line.back() == L'\r') {
            line.pop_back();
        }
        block += SingleLine(std::move(line)) + L"\r\n";
        // After a final line feed this equals the size, so no empty line is added; without one it
        // is one past the size, which also ends the loop.
        begin = end + 1;
    }
    return block;
}

std::optional<std::wstring> ReadLastRun(const fs::path& file) {
    // Twice the bound: a record that others made grow still shows its last run.
    const std::optional<std::string> record = ReadEntry(file, 2 * kRunRecordLimit);
    return record ? LastRunBlock(*record) : std::nullopt;
}

}  // namespace kestrin
