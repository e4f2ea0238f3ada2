#pragma once

// The record of Update.exe's runs that a deployer may turn on (RunLog=on in Update.ini): one
// block per run, in the words of UpdateCheck.exe (RunWording), kept in the user's local
// application data folder so that a standard user can write it whatever the program folder's
// rights. Portable: the record's text and its file are tested natively.
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Platform/File/HeldFolder.h"
#include "UpdateRun/RunWording.h"

namespace kestrin {

// The record's bound: a record that would grow past it is kept once as kRunRecordOldFileName and
// a new one begun.
inline constexpr std::size_t kRunRecordLimit = 1024 * 1024;
// Where the record lives, below the user's local application data folder.
inline constexpr wchar_t kRunRecordCompany[] = L"Kestrin";
inline constexpr wchar_t kRunRecordProduct[] = L"Update";
inline constexpr wchar_t kRunRecordFileName[] = L"Update.log";
inline constexpr wchar_t kRunRecordOldFileName[] = L"Update.log.1";
// A line of a block is cut at this many characters, so that a block stays far below the bound.
inline constexpr std::size_t kRunRecordLineLimit = 2000;
// The first line of every block begins with this text; nothing else in the record can, since
// every other line begins with its step's name.
inline constexpr wchar_t kRunRecordBlockStart[] = L"==== Update.exe run ";

// What UpdateCheck.exe /last says when the user has no record.
inline constexpr wchar_t kNoRunRecordText[] =
    L"No record of a run of Update.exe is kept for this user. To keep one, add the line "
    L"RunLog=on to [Settings] of Update.ini; each run then adds its steps to %LOCALAPPDATA%\\"
    L"Kestrin\\Update\\Update.log.";

// What one run of Update.exe did, as its record tells it.
struct RunFacts {
    std::time_t Started = 0;
    std::wstring Version;        // Update.exe's file version
    std::wstring ProgramFolder;  // SoftDir
    // The show event's firewall work: one line per program file, or none when the user is no
    // administrator (FirewallChecked false).
    bool FirewallChecked = false;
    std::vector<CheckLine> Firewall;
    // The steps, in the order they ran, each in the check's words (DescribeStep).
    std::vector<CheckLine> Steps;
    // The status text the window showed; empty when the run succeeded and the window closed.
    std::wstring Shown;
};

// "YYYY-MM-DD hh:mm:ss UTC+hh:mm", the local time of `time` with its offset from UTC.
[[nodiscard]] std::wstring LocalTimeText(std::time_t time);

// The block of one run: UTF-8 text, every line ended by CR LF, each line one line (SingleLine)
// and cut at kRunRecordLineLimit characters. Never holds a setting's value but for those the
// check's lines name (never the password, never the user name).
[[nodiscard]] std::string RunRecordBlock(const RunFacts& facts);

// The record's file below `localDataFolder`: Kestrin\Update\Update.log.
[[nodiscard]] std::filesystem::path RunRecordFile(const std::filesystem::path& localDataFolder);

// Makes the record's folders below `localDataFolder` as needed and holds them (HeldFolder): the
// record's own folder, held from here to the record's last write, so that a link or junction put
// in its place or above it meanwhile leads nothing elsewhere. No value unless both stand as
// folders themselves (never a link, which would lead the record elsewhere). Never raises.
[[nodiscard]] std::optional<HeldFolder> MakeRunRecordFolder(
    const std::filesystem::path& localDataFolder) noexcept;

// How the record's write went.
enum class RecordWrite {
    Written,     // the block was added to the record
    RolledOver,  // the record was full: it was kept as kRunRecordOldFileName, the block began a
                 // new one
    NotWritten,  // a folder, a link or anything but a plain file at the name, or a failure
};

// Adds `block` to the record kRunRecordFileName in the held `folder` in one bounded write: the
// record's text so far and the block go to a new file of our own that replaces the entry at the
// name (never written through a link); every step is done in the held folder (HeldFolder). A
// new record begins with the UTF-8 byte order mark. A record that the block would take past
// `limit`, or that has more than one name (a hard link: its text is another file's and is never
// copied), is renamed to kRunRecordOldFileName beside it (replacing the one kept before) and a
// new one begun. `afterCheck`, when given, runs once what stands at the name has been judged and
// read, before anything is written (a test's moment to move the folder). Never raises.
[[nodiscard]] RecordWrite AppendRunRecord(const HeldFolder& folder, const std::string& block,
                                          std::size_t limit = kRunRecordLimit,
                                          const std::function<void()>& afterCheck = {}) noexcept;

// AppendRunRecord to the record at `file`, whose folder is held as itself first (a link at the
// folder's name writes nothing).
[[nodiscard]] RecordWrite AppendRunRecord(const std::filesystem::path& file,
                                          const std::string& block,
                                          std::size_t limit = kRunRecordLimit) noexcept;

// The last block of the record's bytes `record` (with or without its byte order mark), as text
// with CR LF line ends, each line one line (SingleLine); no value when it holds none.
[[nodiscard]] std::optional<std::wstring> LastRunBlock(const std::string& record);

// The last block of the record at `file`, read as itself (a link is not read); no value when
// there is no record or it holds no block. Never raises but std::bad_alloc.
[[nodiscard]] std::optional<std::wstring> ReadLastRun(const std::filesystem::path& file);

}  // namespace kestrin
