#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "Platform/Exception.h"
#include "Platform/File/File.h"

namespace kestrin {
namespace {

[[noreturn]] void Fail(const wchar_t* what, int code) {
    throw EInOutError(std::wstring(what) + L" (error " + std::to_wstring(code) + L")",
                      static_cast<unsigned long>(code));
}

}  // namespace

std::optional<FileFacts> FactsAt(const std::filesystem::path& path) noexcept {
    // O_PATH with O_NOFOLLOW opens a link as itself, and opens it for nothing but its facts.
    const FileHandle entry(open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!entry) {
        return std::nullopt;
    }
    return FactsOf(entry);
}

FileHandle CreateNewFile(const std::filesystem::path& path) noexcept {
    // O_EXCL with O_CREAT fails on anything at the path, a link included (also a dangling one,
    // whose target would otherwise be created); O_NOFOLLOW says the same once more.
    return FileHandle(
        open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
}

FileFacts FactsOf(const FileHandle& file) noexcept {
    FileFacts facts;
    struct stat status {};
    if (fstat(file.Get(), &status) != 0) {
        return facts;
    }
    FileFacts::WideId id;
    id.Volume = static_cast<std::uint64_t>(status.st_dev);
    const auto inode = static_cast<std::uint64_t>(status.st_ino);
    for (std::size_t i = 0; i < sizeof(inode); ++i) {
        id.File[i] = static_cast<std::uint8_t>(inode >> (8 * i));
    }
    facts.Wide = id;
    if (S_ISDIR(status.st_mode)) {
        facts.Attributes = kAttributeDirectory;
    } else if (S_ISLNK(status.st_mode)) {
        facts.Attributes = kAttributeReparsePoint;
        facts.ReparseTag = kReparseTagNameSurrogate;
    }
    return facts;
}

EntryKind EntryAt(const std::filesystem::path& path) noexcept {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) {
        return EntryKind::None;
    }
    if (S_ISREG(status.st_mode)) {
        return EntryKind::File;
    }
    if (S_ISDIR(status.st_mode)) {
        return EntryKind::Folder;
    }
    if (S_ISLNK(status.st_mode)) {
        return EntryKind::Link;
    }
    return EntryKind::Other;
}

bool RemoveEntry(const std::filesystem::path& path) noexcept {
    // unlink removes a link itself and refuses a folder.
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

bool IsHeldOpen(const std::filesystem::path&) noexcept {
    // An open file never keeps its name from being removed here.
    return false;
}

NewFile NewFile::CreateFresh(const std::filesystem::path& path) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) {
        Fail(L"Cannot replace the file", errno);
    }
    // Anything that appeared at the path meanwhile, a link included, fails the creation.
    FileHandle file = CreateNewFile(path);
    if (!file) {
        Fail(L"Cannot create the file", errno);
    }
    return NewFile(std::move(file));
}

std::optional<std::string> ReadOpenEntry(const FileHandle& file, std::size_t maxBytes,
                                         bool soleName) {
    const int fd = file.Get();
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) ||
        static_cast<std::uintmax_t>(status.st_size) > maxBytes ||
        (soleName && status.st_nlink != 1)) {
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            return std::nullopt;
        }
        if (got == 0) {
            break;
        }
        done += static_cast<std::size_t>(got);
    }
    bytes.resize(done);
    return bytes;
}

std::optional<std::string> ReadEntry(const std::filesystem::path& path, std::size_t maxBytes) {
    // O_NOFOLLOW refuses a link at the name; fstat then judges what was opened, not the name.
    const FileHandle file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!file) {
        return std::nullopt;
    }
    return ReadOpenEntry(file, maxBytes, false);
}

void NewFile::Write(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(handle_.Get(), bytes, size);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            Fail(L"Cannot write the file", errno);
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

void NewFile::Close() {
    if (!handle_.Valid()) {
        return;
    }
    const int fd = handle_.Release();
    if (::close(fd) != 0 && errno != EINTR) {
        Fail(L"Cannot close the file", errno);
    }
}

}  // namespace kestrin
