#pragma once

// The programs that the signing fixture (tests/signing/make-signing-material) signed at test
// time, and a scratch folder for program folders made of them. Windows only.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/File/File.h"
#include "StrLib/StrLib.h"
#include "tests/helpers/Symlink.h"
#include "tests/support/BuildTree.h"
#include "tests/support/Files.h"
#include "tests/support/Scratch.h"
#include "tests/support/TestSigning.h"

namespace kestrin::test {

namespace fs = std::filesystem;

inline constexpr const wchar_t* kPublisher = kTestPublisherWide;
inline constexpr wchar_t kOtherPublisher[] = L"Other Test Publisher";

// The programs that the fixture signed (copies of recorder.exe): signed.exe, unsigned.exe,
// tampered.exe, other-publisher.exe, same-name-other-key.exe.
inline fs::path Signed(const wchar_t* name) {
    return BuildFolder() / L"signing" / name;
}

// The pin of a certificate of the fixture (publisher, other, impostor) as openssl computed it.
inline std::wstring PinOf(const wchar_t* certificate) {
    const std::string pin = ReadPin(Signed((std::wstring(certificate) + L".pin").c_str()));
    EXPECT_EQ(pin.size(), 64u) << "no pin made for " << WideToUtf8(certificate);
    return Utf8ToWide(pin);
}

// A scratch folder holding a copy of one of the signed programs as UpdateContractor.exe.
class SignedProgramFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        scratch_ = test::NewScratchFolder(L"kestrin-os-");
        root_ = scratch_.Path();
        record_ = root_ / L"record.txt";
        SetEnvironmentVariableW(L"KESTRIN_RECORD", record_.c_str());
        wchar_t current[MAX_PATH + 1];
        GetCurrentDirectoryW(MAX_PATH + 1, current);
        savedDirectory_ = current;
    }

    void TearDown() override {
        SetCurrentDirectoryW(savedDirectory_.c_str());
        SetEnvironmentVariableW(L"KESTRIN_RECORD", nullptr);
        // The links go first, as themselves: under Wine, deleting a Unix link deletes its target
        // and leaves the link dangling, which no Windows call can remove afterwards.
        for (const fs::path& link : links_) {
            RemoveSymlink(link);
        }
        // The scratch folder goes with the fixture.
    }

    // A program folder `name` under the scratch folder, with `signedName` copied in as `as` and a
    // User folder.
    fs::path ProgramFolder(const std::wstring& name, const wchar_t* signedName,
                           const wchar_t* as = L"UpdateContractor.exe") {
        const fs::path folder = root_ / name;
        fs::create_directories(folder / L"User");
        fs::copy_file(Signed(signedName), folder / as);
        return folder;
    }

    // The recorder's first line (its command line), once it has written it.
    std::optional<std::string> WaitForRecord() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            // The recorder renames its whole record into place, yet the name may be there a
            // moment before it can be opened for reading (the renaming handle still holds the
            // file): only a record read whole, to its line's end, counts.
            std::ifstream in(record_, std::ios::binary);
            const std::string all((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
            if (const std::size_t end = all.find('\n'); end != std::string::npos) {
                return all.substr(0, end);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    // A symbolic link at `at` to `target`, removed before the scratch folder.
    void PlantLink(const fs::path& target, const fs::path& at) {
        links_.push_back(at);
        MakeSymlink(target, at);
    }

    ScratchFolder scratch_;
    fs::path root_;
    fs::path record_;
    std::wstring savedDirectory_;
    std::vector<fs::path> links_;
};

}  // namespace kestrin::test
