#pragma once

// Whole-file reading and writing for the tests, and the key pins of the test material.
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

// The key pin in the file `pinFile` that the test material's scripts wrote (STEM.pin: openssl's
// SHA-256 of the certificate's SubjectPublicKeyInfo), without its line end; empty when there is
// none.
inline std::string ReadPin(const std::filesystem::path& pinFile) {
    std::string pin = ReadAll(pinFile);
    while (!pin.empty() && (pin.back() == '\n' || pin.back() == '\r')) {
        pin.pop_back();
    }
    return pin;
}

}  // namespace kestrin::test
