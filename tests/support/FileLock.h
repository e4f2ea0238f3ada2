#pragma once

#include <filesystem>
#include <memory>

namespace kestrin::test {

// Holds a file open the way a running program holds its own file, so that it cannot be deleted.
class FileLock {
  public:
    virtual ~FileLock() = default;
};

// The lock, or null where the platform has no such lock (a running program's file can be
// deleted on Linux).
[[nodiscard]] std::unique_ptr<FileLock> LockAgainstDeletion(const std::filesystem::path& file);

}  // namespace kestrin::test
