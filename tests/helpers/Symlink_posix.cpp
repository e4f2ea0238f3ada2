/*
 * Makes and removes links through the std::filesystem overloads that take an error_code, so a
 * failure marks the calling test instead of throwing.
 */
#include <gtest/gtest.h>

#include "tests/helpers/Symlink.h"

namespace kestrin::test {

void MakeSymlink(const std::filesystem::path& target, const std::filesystem::path& at) {
    std::error_code error;
    std::filesystem::create_symlink(target, at, error);
    if (error) {
        ADD_FAILURE() << "cannot make the link " << at << ": " << error.message();
    }
}

void RemoveSymlink(const std::filesystem::path& at) {
    std::error_code error;
    // A link that is already missing sets no error.
    std::filesystem::remove(at, error);
    if (error) {
        ADD_FAILURE() << "cannot remove the link " << at << ": " << error.message();
    }
}

}  // namespace kestrin::test
