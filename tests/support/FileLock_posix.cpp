#include "tests/support/FileLock.h"

namespace kestrin::test {

std::unique_ptr<FileLock> LockAgainstDeletion(const std::filesystem::path&) {
    return nullptr;
}

}  // namespace kestrin::test
