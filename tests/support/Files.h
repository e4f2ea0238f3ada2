#pragma once

// Whole-file reading and writing for the tests.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace kestrin::test {

// The bytes of `file`; empty when it cannot be read.
inline std::string ReadAll(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the content of `file` (followed if it is a link) with `bytes`.
inline void WriteAll(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

}  // namespace kestrin::test
