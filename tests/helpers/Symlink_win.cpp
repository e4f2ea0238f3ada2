#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "tests/helpers/Symlink.h"
#include "tests/helpers/UnixSide.h"

namespace kestrin::test {
namespace {

// Runs `script` on the Unix side with `arguments`; false, with the calling test failed, when it
// did not end well.
bool RunUnix(const std::string& script, const std::vector<std::string>& arguments) {
    const UnixRun run = RunOnUnixSide(script, arguments);
    if (run.finished && run.status != 0) {
        ADD_FAILURE() << "\"" << script << "\" ended with status " << run.status << ": "
                      << run.output;
    }
    return run.finished && run.status == 0;
}

// Waits until Windows sees `path` there (`present`) or gone.
bool WaitFor(const std::filesystem::path& path, bool present) {
    for (int i = 0; i < 100; ++i) {
        if ((GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) == present) {
            return true;
        }
        Sleep(50);
    }
    return false;
}

std::string DriveEntry(wchar_t letter) {
    const char* prefix = std::getenv("WINEPREFIX");
    if (prefix == nullptr || *prefix == '\0') {
        return {};
    }
    return std::string(prefix) + "/dosdevices/" +
           static_cast<char>(std::tolower(static_cast<unsigned char>(letter))) + ":";
}

}  // namespace

void MakeSymlink(const std::filesystem::path& target, const std::filesystem::path& at) {
    const std::string unixTarget = UnixPathOf(target.wstring());
    const std::string unixAt = UnixPathOf(at.wstring());
    if (unixTarget.empty() || unixAt.empty()) {
        ADD_FAILURE() << "not running under Wine: cannot make a Unix link";
        return;
    }
    if (!RunUnix("ln -s -- \"$1\" \"$2\"", {unixTarget, unixAt})) {
        return;
    }
    // Windows sees nothing at a link whose target is missing: only a link to something is
    // waited for.
    std::error_code error;
    if (std::filesystem::exists(target, error) && !WaitFor(at, true)) {
        ADD_FAILURE() << "the link " << at << " did not appear";
    }
}

void RemoveSymlink(const std::filesystem::path& at) {
    const std::string unixAt = UnixPathOf(at.wstring());
    if (unixAt.empty()) {
        ADD_FAILURE() << "not running under Wine: cannot remove a Unix link";
        return;
    }
    // Only rm on the Unix side removes a link to a folder as itself: Windows sees the folder.
    if (RunUnix("rm -f -- \"$1\"", {unixAt}) && !WaitFor(at, false)) {
        ADD_FAILURE() << "the link " << at << " is still there";
    }
}

bool MakeDriveLetter(wchar_t letter, const std::filesystem::path& folder) {
    const std::string unixFolder = UnixPathOf(folder.wstring());
    const std::string entry = DriveEntry(letter);
    if (unixFolder.empty() || entry.empty()) {
        ADD_FAILURE() << "not running under Wine with WINEPREFIX set: cannot map a drive";
        return false;
    }
    const std::filesystem::path root = std::wstring(1, letter) + L":\\";
    // The test prefix is the tests' own: a drive of this letter left by a run that was cut off
    // goes first.
    RemoveDriveLetter(letter);
    if (GetFileAttributesW(root.c_str()) != INVALID_FILE_ATTRIBUTES) {
        ADD_FAILURE() << "drive " << static_cast<char>(letter) << ": is taken";
        return false;
    }
    if (!RunUnix("ln -s -- \"$1\" \"$2\"", {unixFolder, entry})) {
        return false;
    }
    if (!WaitFor(root, true)) {
        ADD_FAILURE() << "drive " << static_cast<char>(letter) << ": did not appear";
        return false;
    }
    return true;
}

void RemoveDriveLetter(wchar_t letter) {
    const std::string entry = DriveEntry(letter);
    if (entry.empty()) {
        return;
    }
    // Removed from the Unix side: the entry is a link, and only rm removes a link as itself.
    if (RunUnix("rm -f -- \"$1\"", {entry})) {
        (void)WaitFor(std::wstring(1, letter) + L":\\", false);
    }
}

}  // namespace kestrin::test
