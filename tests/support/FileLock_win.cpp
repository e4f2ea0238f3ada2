#include <windows.h>

#include "tests/support/FileLock.h"

namespace kestrin::test {

namespace {

class WindowsFileLock final : public FileLock {
  public:
    explicit WindowsFileLock(HANDLE file) : file_(file) {}
    ~WindowsFileLock() override { CloseHandle(file_); }
    WindowsFileLock(const WindowsFileLock&) = delete;
    WindowsFileLock& operator=(const WindowsFileLock&) = delete;

  private:
    HANDLE file_;
};

}  // namespace

std::unique_ptr<FileLock> LockAgainstDeletion(const std::filesystem::path& file) {
    // The share mode of a loaded program image: readers only.
    HANDLE handle = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    return std::make_unique<WindowsFileLock>(handle);
}

}  // namespace kestrin::test
