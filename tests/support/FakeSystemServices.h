#pragma once

// The one fake of the system's services (UpdateRun/SystemServices.h) for the run's and the
// window's tests: "no Internet" cannot be had under Wine, and a signed program cannot be started
// on Linux. It starts nothing: it verifies by its own say, records every start it was asked for
// and, when the start is to succeed, puts the download in place under the program's name as the
// real service does.

#include <filesystem>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Platform/File/File.h"
#include "Platform/File/FileIdentity.h"
#include "Platform/Os/VersionResource.h"
#include "UpdateRun/SystemServices.h"
#include "UpdateRun/VersionRatchet.h"
#include "tests/support/Files.h"

namespace kestrin::test {

// What the fake raises, and where: errors that no service of the system documents, raised all the
// same.
enum class Raise {
    Nothing,
    RuntimeErrorAtInternet,
    OutOfMemoryAtStart,
    OutOfMemoryAtVerify,
    RuntimeErrorAtInspect,
};

// One start that the run asked for, as the fake saw it at that moment.
struct StartRequest {
    std::wstring download;
    std::wstring program;
    std::wstring workingDirectory;
    std::wstring publisher;
    std::string programContent;  // what the download held when the start was asked for
    std::wstring publisherKey;
    bool programNameTaken;      // something stood under the program's name at that moment
    bool writtenIsTheDownload;  // the identity handed over is the file at the download's name
};

class FakeSystemServices final : public SystemServices {
  public:
    explicit FakeSystemServices(std::wstring directory) : directory_(std::move(directory)) {}

    [[nodiscard]] std::wstring ProgramDirectory() override { return directory_; }
    [[nodiscard]] std::wstring ProgramVersion() override { return programVersion; }
    [[nodiscard]] std::filesystem::path LocalDataFolder() override { return localData; }
    [[nodiscard]] bool IsInternetConnected() override {
        if (raise == Raise::RuntimeErrorAtInternet) {
            throw std::runtime_error("the service failed");
        }
        return internet;
    }
    [[nodiscard]] StartReport RunSignedProgram(const ProgramStart& start) override {
        const std::filesystem::path program(start.Program);
        starts.push_back({start.Download.wstring(), start.Program, start.WorkingDirectory,
                          start.Publisher, ReadAll(start.Download), start.PublisherKey,
                          std::filesystem::exists(std::filesystem::symlink_status(program)),
                          WrittenIsAt(start)});
        if (raise == Raise::OutOfMemoryAtStart) {
            throw std::bad_alloc();
        }
        StartReport report = VerifyProgram(start);
        if (report.Failure != StartFailure::None) {
            return report;
        }
        if (!startSucceeds) {
            report.Failure = StartFailure::CannotStart;
            return report;
        }
        std::filesystem::rename(start.Download, program);
        return report;
    }
    [[nodiscard]] ProgramFolderFacts InspectProgramFolder(const std::wstring&) override {
        if (raise == Raise::RuntimeErrorAtInspect) {
            throw std::runtime_error("the inspection failed");
        }
        ProgramFolderFacts facts;
        facts.UserFolder = true;
        facts.CanCreate = true;
        facts.OldCopy = folderReady ? OldCopyState::Removable : OldCopyState::Held;
        facts.AnsiPath = true;
        facts.StartCheck = StartPathVerdict::SameFile;
        return facts;
    }
    [[nodiscard]] StartReport VerifyProgram(const ProgramStart& start) override {
        if (raise == Raise::OutOfMemoryAtVerify) {
            throw std::bad_alloc();
        }
        verified = ReadAll(start.Download);
        StartReport report;
        report.Failure = signerAccepted ? StartFailure::None : StartFailure::SignerRefused;
        report.Verdict = SignerVerdict{signerAccepted, true, true, signerAccepted};
        // A valid signature by the publisher, as the wording of the check reads it.
        report.Signature.Valid = true;
        report.Signature.SignerName = L"Kestrin Test Publisher";
        report.Signature.SignerKeyPin = std::wstring(64, L'0');
        if (signerAccepted && version) {
            // What the real service reads through its hold, judged by the same rule.
            report.Version = *version;
            report.VersionJudged = JudgeProgramVersion(*version, start.Floor);
            if (!report.VersionJudged.Accepted) {
                report.Failure = StartFailure::VersionRefused;
            }
        }
        return report;
    }

    bool internet = true;
    bool signerAccepted = true;
    bool startSucceeds = true;
    bool folderReady = true;  // the old copy can be removed
    Raise raise = Raise::Nothing;
    std::optional<VersionResourceInfo> version;  // the served file's version resource, when set
    std::wstring programVersion = L"9.8.7.6";    // Update.exe's own, for the run's record
    std::filesystem::path localData;  // where the run's record goes; empty: the system names none
    std::string verified;             // what the download held when it was verified
    std::vector<StartRequest> starts;

  private:
    // Whether the identity that the run hands to the start is that of the file at the download's
    // name.
    static bool WrittenIsAt(const ProgramStart& start) {
        const std::optional<FileFacts> atDownload = FactsAt(start.Download);
        return start.Written && atDownload && IsSameFile(*start.Written, *atDownload);
    }

    std::wstring directory_;
};

}  // namespace kestrin::test
