#pragma once

// The temporary names that the file layer makes beside a file it replaces or removes:
// `<name>.~<process>-<number>.tmp`. Portable, so that both the making and the clearing of these
// names follow one pattern.
#include <cstdint>
#include <filesystem>

namespace kestrin {

// The temporary name beside `path` for the `number`-th name of process `process`.
[[nodiscard]] std::filesystem::path SiblingName(const std::filesystem::path& path,
                                                std::uint32_t process, std::uint32_t number);

// Whether `entryName` (a name in the folder of `path`, without its folder) has exactly the form of
// SiblingName(path, process, number) for some process and number: decimal digits only, no sign,
// no spaces, nothing before or after.
[[nodiscard]] bool IsSiblingName(const std::filesystem::path& path,
                                 const std::filesystem::path& entryName);

}  // namespace kestrin
