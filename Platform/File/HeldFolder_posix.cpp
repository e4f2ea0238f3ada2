/*
 * Works on a folder through its descriptor: Open resolves the path once, and later steps pass that
 * descriptor with a name, so renaming the folder or one above it redirects none of them. Enter
 * opens an inner folder from the outer one's descriptor and takes the outer object along. The
 * noexcept methods turn an exception, such as running out of memory while a name is converted,
 * into an empty or false result; ReadSoleFile and CreateFresh let it out.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "Platform/Exception.h"
#include "Platform/File/HeldFolder.h"
#include "StrLib/StrLib.h"

namespace kestrin {
namespace {

// A link or a file at the name makes an open with these flags fail, so a valid handle is a folder
// and needs no further check.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string Native(const std::wstring& name) {
    return std::filesystem::path(name).string();
}

// Code 13 with "Cannot create the file" reads "Cannot create the file (error 13)"; the number also
// travels in the exception by itself.
[[noreturn]] void Fail(const wchar_t* what, int code) {
    throw EInOutError(std::wstring(what) + L" (error " + std::to_wstring(code) + L")",
                      static_cast<unsigned long>(code));
}

}  // namespace

// facts_ is read from the member handle_, which is declared before it and so already set; the
// parameter has been moved from by then.
HeldFolder::HeldFolder(FileHandle handle, std::filesystem::path path) noexcept
    : handle_(std::move(handle)), path_(std::move(path)), facts_(FactsOf(handle_)) {}

std::optional<HeldFolder> HeldFolder::Open(const std::filesystem::path& path) noexcept {
    try {
        FileHandle handle(open(path.c_str(), kFolderFlags));
        if (!handle) {
            return std::nullopt;
        }
        return HeldFolder(std::move(handle), path);
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<HeldFolder> HeldFolder::Enter(HeldFolder&& outer, const std::wstring& name) noexcept {
    try {
        const std::string inner = Native(name);
        (void)mkdirat(outer.handle_.Get(), inner.c_str(), 0755);
        // mkdirat may have failed because the name is taken, which is fine for a folder: this open
        // decides.
        FileHandle handle(openat(outer.handle_.Get(), inner.c_str(), kFolderFlags));
        if (!handle) {
            return std::nullopt;
        }
        HeldFolder folder(std::move(handle), outer.path_ / name);
        // Moved only now, so that after a failure to open the inner folder the caller still has
        // the outer one intact.
        folder.outer_ = std::make_unique<HeldFolder>(std::move(outer));
        return folder;
    } catch (...) {
        return std::nullopt;
    }
}

EntryKind HeldFolder::KindOf(const std::wstring& name) const noexcept {
    try {
        struct stat status {};
        if (fstatat(handle_.Get(), Native(name).c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            return EntryKind::None;
        }
        if (S_ISREG(status.st_mode)) {
            return EntryKind::File;
        }
        if (S_ISDIR(status.st_mode)) {
            return EntryKind::Folder;
        }
        return S_ISLNK(status.st_mode) ? EntryKind::Link : EntryKind::Other;
    } catch (...) {
        return EntryKind::None;
    }
}

std::optional<std::string> HeldFolder::ReadSoleFile(const std::wstring& name,
                                                    std::size_t maxBytes) const {
    // O_NONBLOCK keeps the open from waiting for a writer when a named pipe stands at the name.
    const FileHandle file(openat(handle_.Get(), Native(name).c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file) {
        return std::nullopt;
    }
    return ReadOpenEntry(file, maxBytes, true);
}

bool HeldFolder::Rename(const std::wstring& from, const std::wstring& to) const noexcept {
    try {
        return renameat(handle_.Get(), Native(from).c_str(), handle_.Get(), Native(to).c_str()) ==
               0;
    } catch (...) {
        return false;
    }
}

bool HeldFolder::Remove(const std::wstring& name) const noexcept {
    try {
        // unlinkat without AT_REMOVEDIR removes a link itself and refuses a folder.
        return unlinkat(handle_.Get(), Native(name).c_str(), 0) == 0 || errno == ENOENT;
    } catch (...) {
        return false;
    }
}

NewFile HeldFolder::CreateFresh(const std::wstring& name) const {
    const std::string file = Native(name);
    // A missing entry is fine, as the name is free then; a folder there is refused and raises.
    if (unlinkat(handle_.Get(), file.c_str(), 0) != 0 && errno != ENOENT) {
        Fail(L"Cannot replace the file", errno);
    }
    // Anything that appeared at the name meanwhile, a link included, fails the creation.
    FileHandle handle(openat(handle_.Get(), file.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!handle) {
        Fail(L"Cannot create the file", errno);
    }
    return NewFile(std::move(handle));
}

}  // namespace kestrin
