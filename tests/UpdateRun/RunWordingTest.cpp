// The run's wording, step by step, natively: what a deployer reads for each outcome of the
// update's steps, and what Update.exe shows. (The real UpdateCheck.exe is run against real
// servers in UpdateCheckTest.)
#include "UpdateRun/RunWording.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "StrLib/StrLib.h"
#include "UpdateCheck/CheckReport.h"

namespace kestrin {
namespace {

// Sets only the step and its result; all else keeps its default, so each test names just the facts
// its line depends on.
StepOutcome Step(UpdateStep step, bool ok) {
    StepOutcome outcome;
    outcome.Step = step;
    outcome.Ok = ok;
    return outcome;
}

// The settings most tests start from. They set no publisher pin, no TLS mode and no RunLog, so a
// settings line built from them says that the pin is not set and that FTP is plain.
Settings Deployed() {
    Settings settings;
    settings.ServerAddress = L"192.0.2.7";
    settings.ServerUser = L"kestrin";
    settings.ServerPassword = L"s3cret-Pa55";
    settings.ServerSite = L"kestrin.example";
    settings.UpdatePublisher = L"Kestrin Ltd";
    return settings;
}

// Takes the route of a real outcome: DescribeStep turns the facts into a CheckLine and
// FormatCheckLine turns that into text. Tests that need a pin or TLS pass their own settings.
std::wstring Line(const StepOutcome& outcome, const Settings& settings = Deployed()) {
    return FormatCheckLine(DescribeStep(outcome, settings));
}

TEST(RunWordingTest, SettingsLine) {
    StepOutcome noFolder = Step(UpdateStep::Settings, false);
    // A bare file name without a folder is what marks that the program's folder was not found.
    // With a full path and the same failed result, as in noFile, the line speaks of a missing file
    // instead.
    noFolder.SettingsFile = L"Update.ini";
    StepOutcome noFile = Step(UpdateStep::Settings, false);
    noFile.SettingsFile = L"C:/Kestrin/Update.ini";
    StepOutcome problems = noFile;
    // With the file found, the failure is told by the list of problems, joined with a semicolon in
    // the order given.
    problems.SettingsFileFound = true;
    problems.SettingsProblems = {L"missing or empty: ServerUser", L"bad pin"};
    StepOutcome good = Step(UpdateStep::Settings, true);
    good.SettingsFile = L"C:/Kestrin/Update.ini";
    good.SettingsFileFound = true;

    EXPECT_EQ(Line(noFolder), L"settings: FAILED - cannot find the folder of UpdateCheck.exe");
    EXPECT_EQ(Line(noFile), L"settings: FAILED - no settings file C:/Kestrin/Update.ini");
    EXPECT_EQ(
        Line(problems),
        L"settings: FAILED - C:/Kestrin/Update.ini (UTF-8): missing or empty: ServerUser; bad "
        L"pin");
    const std::wstring ok = Line(good);
    EXPECT_EQ(ok,
              L"settings: ok - C:/Kestrin/Update.ini (UTF-8): ServerAddress 192.0.2.7, ServerSite "
              L"kestrin.example, ServerUser and ServerPassword set, UpdatePublisher \"Kestrin "
              L"Ltd\", UpdatePublisherKey not set; plain FTP (ServerTls not \"required\"); note: "
              L"without UpdatePublisherKey only the publisher's name is checked, and under Wine "
              L"the system does not check that the signature's root is trusted: set it "
              L"(UpdateCheck.exe /pin FILE gives the line)");
    // The password is reported only as set. This search guards against its text reaching the line,
    // which deployers may pass on.
    EXPECT_EQ(ok.find(L"s3cret"), std::wstring::npos);
}

// The encoding of Update.ini, which tells apart a file that reads as empty because of how it was
// saved, and the number of pins, which a certificate rotation raises to two.
TEST(RunWordingTest, SettingsLineNamesTheEncodingAndCountsThePins) {
    StepOutcome good = Step(UpdateStep::Settings, true);
    good.SettingsFile = L"C:/Kestrin/Update.ini";
    good.SettingsFileFound = true;
    // Each row looks for one text. The first three leave the pins empty and vary the encoding; the
    // last two keep UTF-8 and vary the pins.
    const struct {
        SettingsEncoding encoding;
        std::wstring pins;
        std::wstring holds;
    } cases[] = {
        {SettingsEncoding::Utf8Bom, L"", L"Update.ini (UTF-8 with BOM): "},
        {SettingsEncoding::Utf16LeBom, L"", L"Update.ini (UTF-16LE with BOM): "},
        {SettingsEncoding::Ansi, L"", L"Update.ini (ANSI code page): "},
        {SettingsEncoding::Utf8, std::wstring(64, L'a'), L"UpdatePublisherKey set"},
        {SettingsEncoding::Utf8, std::wstring(64, L'a') + L" , " + std::wstring(64, L'b'),
         L"UpdatePublisherKey set, 2 pins"},
    };
    for (const auto& c : cases) {
        Settings settings = Deployed();
        settings.Encoding = c.encoding;
        // A single pin is reported as set without a count. Two pins separated by a comma count as
        // 2 even with blanks around the comma.
        settings.UpdatePublisherKey = c.pins;
        const std::wstring line = Line(good, settings);
        EXPECT_NE(line.find(c.holds), std::wstring::npos) << WideToUtf8(line);
        // The count belongs to the publisher's pins: the connection's mode follows apart.
        EXPECT_NE(
            line.find((c.pins.empty() ? std::wstring(L"UpdatePublisherKey not set") : c.holds) +
                      L"; plain FTP"),
            std::wstring::npos)
            << WideToUtf8(line);
    }
}

// With web folders among the entries, the settings line names each one with the proxy in force
// for it and where that came from: ServerProxy, or what the system gave for its URL, and what
// failed on the way. FTP entries go direct and are not named.
TEST(RunWordingTest, SettingsLineNamesEachWebFoldersProxyAndWhereItCameFrom) {
    StepOutcome good = Step(UpdateStep::Settings, true);
    good.SettingsFile = L"C:/Kestrin/Update.ini";
    good.SettingsFileFound = true;
    const auto proxy = [](const char* host, std::uint16_t port) {
        return std::optional<HttpProxyAddress>(HttpProxyAddress{host, false, port});
    };
    const auto system = [](std::optional<HttpProxyAddress> address, ProxySource decided,
                           bool bypassed = false, std::wstring note = L"") {
        ProxyInForce chosen;
        chosen.Proxy = std::move(address);
        chosen.Decided = decided;
        chosen.Bypassed = bypassed;
        chosen.Note = std::move(note);
        return chosen;
    };
    const struct {
        const char* name;
        std::wstring serverProxy;
        std::optional<ProxyInForce> found;  // none: not looked up
        std::wstring says;                  // after "https://cdn.example.net/kestrin/ "
    } rows[] = {
        {"the setting's proxy", L"proxy.corp.example:3128",
         ProxyOfTheSetting(L"proxy.corp.example:3128"),
         L"through the proxy proxy.corp.example:3128 (ServerProxy)"},
        {"none in the setting", L"none", ProxyOfTheSetting(L"none"), L"direct (ServerProxy none)"},
        {"the user's fixed proxy", L"", system(proxy("10.0.0.8", 8080), ProxySource::UserSettings),
         L"through the proxy 10.0.0.8:8080 (from the user's settings, ServerProxy empty)"},
        {"detection", L"", system(proxy("wpad-proxy.corp.example", 3128), ProxySource::Detection),
         L"through the proxy wpad-proxy.corp.example:3128 (from detection, ServerProxy empty)"},
        {"a configuration script", L"",
         system(proxy("pac-proxy.corp.example", 8080), ProxySource::Script),
         L"through the proxy pac-proxy.corp.example:8080 (from a configuration script, "
         L"ServerProxy empty)"},
        {"the script fails, the fixed proxy", L"",
         system(proxy("10.0.0.8", 8080), ProxySource::UserSettings, false,
                L"the configuration script did not answer within 15000 ms"),
         L"through the proxy 10.0.0.8:8080 (from the user's settings, ServerProxy empty: the "
         L"configuration script did not answer within 15000 ms)"},
        {"a script's proxy and its fallbacks", L"",
         [&] {
             ProxyInForce chosen = system(proxy("p1.corp.example", 8080), ProxySource::Script);
             chosen.Fallbacks = {*proxy("p2.corp.example", 8080), *proxy("10.0.0.9", 3128)};
             return chosen;
         }(),
         L"through the proxy p1.corp.example:8080, then p2.corp.example:8080, then "
         L"10.0.0.9:3128 (from a configuration script, ServerProxy empty)"},
        {"the script says direct", L"", system(std::nullopt, ProxySource::Script),
         L"direct (from a configuration script, ServerProxy empty)"},
        {"bypassed", L"", system(std::nullopt, ProxySource::UserSettings, true),
         L"direct (bypassed in the user's settings, ServerProxy empty)"},
        {"no proxy in the user's settings", L"", system(std::nullopt, ProxySource::UserSettings),
         L"direct (the user's settings name no proxy, ServerProxy empty)"},
        {"no settings to read", L"",
         system(std::nullopt, ProxySource::Direct, false,
                L"the user's Internet settings cannot be read (error 5)"),
         L"direct (no system proxy settings, ServerProxy empty: the user's Internet settings "
         L"cannot be read (error 5))"},
        {"not looked up", L"", std::nullopt,
         L"through the system's proxy for the user (ServerProxy empty, not looked up)"},
        {"the setting's, not looked up", L"proxy.corp.example:3128", std::nullopt,
         L"through the proxy proxy.corp.example:3128 (ServerProxy)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Settings settings = Deployed();
        settings.ServerAddress = L"https://cdn.example.net/kestrin/, 192.0.2.7";
        settings.ServerProxy = row.serverProxy;
        StepOutcome outcome = good;
        if (row.found) {
            outcome.WebProxies = {WebFolderProxy{L"https://cdn.example.net/kestrin/", *row.found}};
        }
        const std::wstring line = Line(outcome, settings);
        EXPECT_NE(line.find(L"; web folders: https://cdn.example.net/kestrin/ " + row.says + L";"),
                  std::wstring::npos)
            << WideToUtf8(line);
    }

    // Each web folder its own, in the order written; an FTP entry none.
    Settings settings = Deployed();
    settings.ServerAddress = L"https://a.example/k/, 192.0.2.7, https://b.example/k/";
    StepOutcome outcome = good;
    outcome.WebProxies = {
        WebFolderProxy{L"https://b.example/k/",
                       system(std::nullopt, ProxySource::UserSettings, true)},
        WebFolderProxy{L"https://a.example/k/",
                       system(proxy("10.0.0.8", 8080), ProxySource::UserSettings)}};
    EXPECT_NE(
        Line(outcome, settings)
            .find(L"; web folders: https://a.example/k/ through the proxy 10.0.0.8:8080 (from "
                  L"the user's settings, ServerProxy empty), https://b.example/k/ direct "
                  L"(bypassed in the user's settings, ServerProxy empty);"),
        std::wstring::npos)
        << WideToUtf8(Line(outcome, settings));
    // Without a web folder, no word of proxies.
    settings.ServerAddress = L"192.0.2.7, ftp.example.com";
    EXPECT_EQ(Line(good, settings).find(L"web folders"), std::wstring::npos);
}

// What else the settings line tells: the misspelt names (never their values), how the server is
// reached, whether runs are recorded, and the note on a missing publisher pin. The same names are
// told when the settings have problems.
TEST(RunWordingTest, SettingsLineNamesUnknownKeysTheTlsModeAndThePublisherKeyNote) {
    StepOutcome good = Step(UpdateStep::Settings, true);
    good.SettingsFile = L"C:/Kestrin/Update.ini";
    good.SettingsFileFound = true;
    const std::wstring pin(64, L'a');
    const std::wstring note = L"; note: without UpdatePublisherKey";
    const struct {
        const char* name;
        std::wstring tls, tlsKey, publisherKey, runLog;
        std::vector<std::wstring> unknown;
        std::vector<std::wstring> holds;
        std::vector<std::wstring> lacks;
    } rows[] = {
        {"plain, no pin",
         L"",
         L"",
         L"",
         L"",
         {},
         {L"; plain FTP (ServerTls not \"required\")", note},
         {L"unknown keys", L"RunLog"}},
        {"off is plain", L"OFF", L"", pin, L"", {}, {L"; plain FTP"}, {note, L"TLS required"}},
        {"TLS without a server pin",
         L"required",
         L"",
         pin,
         L"",
         {},
         {L"UpdatePublisherKey set; TLS required, no server key pin (the server's certificate "
          L"must chain to a trusted root and name ServerSite)"},
         {note}},
        {"TLS with two server pins",
         L"Required",
         pin + L"," + pin,
         pin,
         L"on",
         {},
         {L"; TLS required, server key pin set, 2 pins; RunLog on"},
         {note, L"plain"}},
        {"a server pin without ServerTls is TLS required",
         L"off",
         pin,
         pin,
         L"",
         {},
         {L"; TLS required by ServerTlsKey (ServerTls not \"required\"), server key pin set"},
         {L"plain"}},
        {"unknown keys",
         L"",
         L"",
         pin,
         L"",
         {L"ServerTsl", L"Late"},
         {L"; unknown keys in [Settings], ignored: ServerTsl, Late"},
         {note}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Settings settings = Deployed();
        settings.ServerTls = row.tls;
        settings.ServerTlsKey = row.tlsKey;
        settings.UpdatePublisherKey = row.publisherKey;
        settings.RunLog = row.runLog;
        settings.UnknownKeys = row.unknown;
        const std::wstring line = Line(good, settings);
        for (const std::wstring& text : row.holds) {
            EXPECT_NE(line.find(text), std::wstring::npos)
                << WideToUtf8(text) << " in " << WideToUtf8(line);
        }
        for (const std::wstring& text : row.lacks) {
            EXPECT_EQ(line.find(text), std::wstring::npos)
                << WideToUtf8(text) << " in " << WideToUtf8(line);
        }
        EXPECT_EQ(line.find(L"web folders"), std::wstring::npos);
        if (!row.unknown.empty()) {
            StepOutcome problems = good;
            problems.Ok = false;
            problems.SettingsProblems = {L"missing or empty: ServerUser"};
            EXPECT_TRUE(Line(problems, settings).ends_with(row.holds[0]))
                << WideToUtf8(Line(problems, settings));
        }
    }
}

// Replies that mean the server wants TLS where it was not used, or refuses the secure data
// connection where it was: the line says what is commonly behind them.
TEST(RunWordingTest, ConnectAndDownloadLinesTellWhatATlsRefusalCommonlyMeans) {
    const std::wstring mayRequire =
        L" - the server may require TLS before the login (ServerTls=required)";
    const std::wstring checkCredentials = L" - check ServerUser and ServerPassword";
    const std::wstring reuse =
        L" - the server refused the secure data connection (commonly: it "
        L"requires TLS session reuse on the data connection; see Session "
        L"reuse in the deployment guide)";
    const struct {
        const char* name;
        UpdateStep step;
        std::wstring tls;
        int reply;
        std::wstring error;
        std::wstring endsWith;
    } rows[] = {
        {"550 to the user name, plain", UpdateStep::Connect, L"", 550,
         L"The server refused the user name (reply 550)", mayRequire},
        {"530 to the user name, plain", UpdateStep::Connect, L"off", 530,
         L"The server refused the user name (reply 530)", mayRequire},
        {"530 to the user name under TLS", UpdateStep::Connect, L"required", 530,
         L"The server refused the user name (reply 530)", checkCredentials},
        {"530 to the password", UpdateStep::Connect, L"", 530,
         L"The server refused the login (reply 530)", checkCredentials},
        {"550 elsewhere", UpdateStep::Connect, L"", 550,
         L"The server refused binary transfers (reply 550)", L"(reply 550)"},
        {"425 under TLS", UpdateStep::Download, L"required", 425,
         L"The server could not open the data connection (reply 425)", reuse},
        {"425 in plain FTP", UpdateStep::Download, L"", 425,
         L"The server could not open the data connection (reply 425)", L"in passive mode"},
        {"426 under TLS", UpdateStep::Download, L"required", 426, L"Receiving the file failed",
         L"(reply 426); in passive mode"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Settings settings = Deployed();
        settings.ServerTls = row.tls;
        StepOutcome outcome = Step(row.step, false);
        outcome.Connection.ReplyCode = row.reply;
        outcome.Connection.Error = row.error;
        outcome.ReplyCode = row.reply;
        outcome.Error = row.error;
        FtpDetailsIn(outcome.Details).TransferPassive = true;
        const std::wstring line = Line(outcome, settings);
        EXPECT_TRUE(line.ends_with(row.endsWith)) << WideToUtf8(line);
    }
}

StepOutcome Removal(bool ok, EntryKind oldCopy) {
    StepOutcome outcome = Step(UpdateStep::Remove, ok);
    outcome.OldCopy = oldCopy;
    return outcome;
}

// Update.exe's own steps and the firewall, as its record tells them.
TEST(RunWordingTest, RecordLinesOfTheRemovalTheStartAndTheFirewall) {
    const struct {
        const char* name;
        CheckLine line;
        std::wstring expected;
    } rows[] = {
        {"none there", DescribeStep(Removal(true, EntryKind::None), Deployed()),
         L"remove: ok - none there: no old UpdateContractor.exe stood in the folder"},
        {"removed", DescribeStep(Removal(true, EntryKind::File), Deployed()),
         L"remove: ok - removed: the old UpdateContractor.exe"},
        {"a link removed", DescribeStep(Removal(true, EntryKind::Link), Deployed()),
         L"remove: ok - removed: a link named UpdateContractor.exe (not what it led to)"},
        {"a folder", DescribeStep(Removal(true, EntryKind::Folder), Deployed()),
         L"remove: ok - none there: a folder named UpdateContractor.exe stands in its place"},
        {"held", DescribeStep(Removal(false, EntryKind::File), Deployed()),
         L"remove: FAILED - the old UpdateContractor.exe cannot be removed"},
        {"download held by another run",
         [] {
             StepOutcome held = Step(UpdateStep::Remove, false);
             held.DownloadHeld = true;
             return DescribeStep(held, Deployed());
         }(),
         L"remove: FAILED - UpdateContractor.exe.part is held by another run, which is still "
         L"downloading: nothing was removed"},
        {"started", DescribeStep(Step(UpdateStep::Start, true), Deployed()),
         L"start: ok - UpdateContractor.exe was started"},
        {"rule found", DescribeFirewall({L"C:\\K\\Update.exe", RuleOutcome::Found, L""}),
         L"firewall: ok - C:\\K\\Update.exe: its rule was there"},
        {"rule added", DescribeFirewall({L"C:\\K\\Update.exe", RuleOutcome::Added, L""}),
         L"firewall: ok - C:\\K\\Update.exe: its rule was added"},
        {"rule failed",
         DescribeFirewall({L"C:\\K\\Update.exe", RuleOutcome::Failed, L"EOleSysError:x"}),
         L"firewall: FAILED - C:\\K\\Update.exe: its rule cannot be added: EOleSysError:x"},
        {"no administrator", FirewallNotChecked(),
         L"firewall: ok - the user is no administrator: the rules were not looked at"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(CheckLineText(row.line), row.expected) << row.name;
    }
    const struct {
        StartFailure failure;
        unsigned long error;
        std::wstring expected;
    } starts[] = {
        {StartFailure::CannotStart, 2,
         L"start: FAILED - the system did not start the process (error 2)"},
        {StartFailure::CannotPlace, 5,
         L"start: FAILED - the verified file cannot be put in place as UpdateContractor.exe "
         L"(error 5)"},
        {StartFailure::NotTheHeldFile, 0,
         L"start: FAILED - the start path does not lead to the verified file"},
        {StartFailure::PathNotAnsi, 0,
         L"start: FAILED - the ANSI code page cannot hold the program's path"},
    };
    for (const auto& start : starts) {
        StepOutcome outcome = Step(UpdateStep::Start, false);
        outcome.Failure = start.failure;
        outcome.SystemError = start.error;
        EXPECT_EQ(Line(outcome), start.expected);
    }
}

TEST(RunWordingTest, ConnectLineNamesTheModesAndTheRefusal) {
    StepOutcome refused = Step(UpdateStep::Connect, false);
    refused.RememberedPassive = true;
    refused.Connection.ReplyCode = 530;
    refused.Connection.Error = L"The server refused the login (reply 530)";
    EXPECT_EQ(Line(refused),
              L"connect: FAILED - in passive mode and in active mode; the last attempt: The server "
              L"refused the login (reply 530) - check ServerUser and ServerPassword");

    StepOutcome first = Step(UpdateStep::Connect, true);
    first.RememberedPassive = false;
    first.Connection.Connected = true;
    first.Details = FtpDetails{.Passive = false, .FirstAttempt = true};
    EXPECT_EQ(Line(first), L"connect: ok - active mode, the remembered one");

    StepOutcome second = Step(UpdateStep::Connect, true);
    second.RememberedPassive = false;
    second.Connection = {true, false, 421, L"The server refused the connection", {}};
    second.Details = FtpDetails{.Passive = true, .FirstAttempt = false};
    EXPECT_EQ(Line(second),
              L"connect: ok - passive mode, not the remembered one; active mode failed: The server "
              L"refused the connection (reply 421)");
}

// A server that could not be reached at all reads as what happened, in words, then the system's
// code: not as a login or a mode that failed.
TEST(RunWordingTest, ConnectLineSaysInWordsWhyNoConnectionWasMade) {
    const struct {
        const char* name;
        unsigned long osError;
        std::wstring words;
    } rows[] = {
        {"refused under Windows", 10061,
         L"refused: nothing listens at port 21 there (error 10061)"},
        {"refused natively", 111, L"refused: nothing listens at port 21 there (error 111)"},
        {"timed out", 0,
         L"no answer within 15 s: nothing answered at port 21 there (a firewall that drops the "
         L"connection, or no machine at that address)"},
        {"host unreachable", 10065,
         L"unreachable: the network has no way to that address (error 10065)"},
        {"network unreachable", 101,
         L"unreachable: the network has no way to that address (error 101)"},
        {"another code", 10013,
         L"no connection: Connecting to the server failed: Cannot connect (error 10013)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SourceLogin failed;
        failed.NoConnection = true;
        failed.OsError = row.osError;
        failed.Error = row.osError == 0
                           ? std::wstring(
                                 L"Connecting to the server failed: Cannot connect: the "
                                 L"time-out expired")
                           : L"Connecting to the server failed: Cannot connect (error " +
                                 std::to_wstring(row.osError) + L")";
        StepOutcome one = Step(UpdateStep::Connect, false);
        one.Connection = failed;
        EXPECT_EQ(Line(one), L"connect: FAILED - " + row.words);

        ServerTry dead;
        dead.Entry = L"farm.example";
        dead.Address = L"192.0.2.1";
        dead.Stage = ServerStage::NotConnected;
        dead.Tries = 1;
        dead.Connect = failed;
        StepOutcome walk = Step(UpdateStep::Connect, false);
        walk.Connection = failed;
        walk.Servers = {dead};
        EXPECT_EQ(Line(walk), L"connect: FAILED - 1 address tried: [1] 192.0.2.1 (farm.example): " +
                                  row.words + L"; none carried the file");
    }
}

// One server of a walk: the entry as written in the settings, the address it led to, and how far
// the attempt came. Connect keeps its defaults, which is why the rows that do not set Passive read
// as active mode.
ServerTry Tried(const wchar_t* entry, const wchar_t* address, ServerStage stage) {
    ServerTry server;
    server.Entry = entry;
    server.Address = address;
    server.Stage = stage;
    server.Tries = 1;
    return server;
}

// The connect line of a walk: each address in the order tried with what it answered, then which
// one carried the file; a single address written out keeps the line of one server.
TEST(RunWordingTest, ConnectLineOfSeveralServersNamesEachAddressAndTheCarrier) {
    ServerTry unresolved = Tried(L"gone.example", L"", ServerStage::NoAddress);
    unresolved.Error = L"The name gone.example was not found";
    ServerTry dead = Tried(L"farm.example", L"192.0.2.1", ServerStage::NotConnected);
    dead.Connect.Error = L"Cannot connect to 192.0.2.1";
    ServerTry busy = Tried(L"192.0.2.2", L"192.0.2.2", ServerStage::Busy);
    busy.Tries = 3;
    busy.Connect.Error = L"The server is busy";
    busy.Connect.ReplyCode = 421;
    ServerTry noFolder = Tried(L"[2001:db8::3]", L"2001:db8::3", ServerStage::FolderRefused);
    FtpDetailsIn(noFolder.Details).Passive = true;
    noFolder.Error = L"The server refused to change the folder";
    noFolder.ReplyCode = 550;
    ServerTry noFile = Tried(L"farm.example", L"192.0.2.4", ServerStage::NotFetched);
    noFile.Transfer.Error = L"The server refused the file (reply 550)";
    noFile.Transfer.ReplyCode = 550;
    ServerTry carrier = Tried(L"2001:db8::5", L"2001:db8::5", ServerStage::Fetched);
    FtpDetailsIn(carrier.Details).Passive = true;

    struct Case {
        const char* name;
        std::vector<ServerTry> servers;
        bool ok;
        std::wstring line;
    };
    const std::wstring deadText =
        L"[1] 192.0.2.1 (farm.example): no login in passive mode nor in "
        L"active mode: Cannot connect to 192.0.2.1";
    const Case cases[] = {
        {"a name's two addresses, the second carries",
         {dead, carrier},
         true,
         L"connect: ok - 2 addresses tried: " + deadText +
             L"; [2] 2001:db8::5: logged in in passive mode, carried the file; the file came from "
             L"2001:db8::5"},
        {"every kind of answer, nobody carries",
         {dead, busy, noFolder, noFile, unresolved},
         false,
         L"connect: FAILED - 5 addresses tried: " + deadText +
             L"; [2] 192.0.2.2: busy at each of 3 tries: The server is busy (reply 421); [3] "
             L"2001:db8::3: logged in in passive mode, the updates folder refused: The server "
             L"refused to change the folder (reply 550); [4] 192.0.2.4 (farm.example): logged in "
             L"in active mode, the file did not arrive: The server refused the file (reply 550); "
             L"[5] gone.example: no address: The name gone.example was not found; none carried "
             L"the file"},
        {"one name that does not resolve",
         {unresolved},
         false,
         L"connect: FAILED - 1 address tried: [1] gone.example: no address: The name "
         L"gone.example was not found; none carried the file"},
        {"one name with one address",
         {Tried(L"farm.example", L"192.0.2.9", ServerStage::Fetched)},
         true,
         L"connect: ok - 1 address tried: [1] 192.0.2.9 (farm.example): logged in in active mode, "
         L"carried the file; the file came from 192.0.2.9 (farm.example)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StepOutcome connect = Step(UpdateStep::Connect, c.ok);
        connect.RememberedPassive = true;
        connect.Servers = c.servers;
        EXPECT_EQ(Line(connect), c.line);
    }

    // One address written out, in brackets too: the line of a single server, as before.
    for (const wchar_t* entry : {L"192.0.2.7", L"[2001:db8::7]"}) {
        StepOutcome one = Step(UpdateStep::Connect, true);
        one.RememberedPassive = false;
        one.Servers = {
            Tried(entry, entry[0] == L'[' ? L"2001:db8::7" : entry, ServerStage::Fetched)};
        one.Connection.Connected = true;
        one.Details = FtpDetails{.Passive = false, .FirstAttempt = true};
        EXPECT_EQ(Line(one), L"connect: ok - active mode, the remembered one");
    }
}

// The connect line of web folders: each URL asked for, with the proxy that carried it (or
// direct) and where that proxy came from, the HTTP status, and the URL that carried the file.
TEST(RunWordingTest, ConnectLineOfWebFoldersNamesEachUrlItsProxyAndStatus) {
    const std::wstring entryA = L"https://cdn.example.net/k/";
    ServerTry refused = Tried(entryA.c_str(), L"proxy 192.0.2.80:3128", ServerStage::NotConnected);
    refused.Connect.Error = L"The proxy 192.0.2.80:3128 refused the tunnel (HTTP 403)";
    HttpDetails& refusedHttp = HttpDetailsIn(refused.Details);
    refusedHttp.Proxy.From = L"the setting";
    refusedHttp.Hops = {
        {"https://cdn.example.net/k/UpdateContractor.exe", "192.0.2.80:3128", 403, {}}};

    ServerTry missing = Tried(L"https://192.0.2.9/k/", L"192.0.2.9", ServerStage::NotFetched);
    missing.Transfer.Error = L"The server answered 404 Not Found";
    HttpDetails& missingHttp = HttpDetailsIn(missing.Details);
    missingHttp.Proxy.From = L"none in the setting";
    missingHttp.Hops = {{"https://192.0.2.9/k/UpdateContractor.exe", "", 404, {}}};

    ServerTry moved = Tried(L"https://www.example.net/k/", L"203.0.113.5", ServerStage::Fetched);
    HttpDetails& movedHttp = HttpDetailsIn(moved.Details);
    movedHttp.Proxy.From = L"the user's settings";
    movedHttp.Hops = {
        {"https://www.example.net/k/UpdateContractor.exe", "192.0.2.81:8080", 302, {}},
        {"https://cdn.example.net/x/UpdateContractor.exe", "192.0.2.81:8080", 200, {}}};

    ServerTry ftpCarrier = Tried(L"192.0.2.7", L"192.0.2.7", ServerStage::Fetched);

    StepOutcome connect = Step(UpdateStep::Connect, true);
    connect.Servers = {refused, missing, moved};
    EXPECT_EQ(Line(connect),
              L"connect: ok - 3 addresses tried: [1] proxy 192.0.2.80:3128 "
              L"(https://cdn.example.net/k/): https://cdn.example.net/k/UpdateContractor.exe "
              L"through the proxy 192.0.2.80:3128 (the setting): HTTP 403 - no connection: The "
              L"proxy 192.0.2.80:3128 refused the tunnel (HTTP 403); [2] 192.0.2.9 "
              L"(https://192.0.2.9/k/): https://192.0.2.9/k/UpdateContractor.exe direct: HTTP 404 "
              L"- the file did not arrive: The server answered 404 Not Found; [3] 203.0.113.5 "
              L"(https://www.example.net/k/): https://www.example.net/k/UpdateContractor.exe "
              L"through the proxy 192.0.2.81:8080 (the user's settings): HTTP 302, then "
              L"https://cdn.example.net/x/UpdateContractor.exe through the proxy "
              L"192.0.2.81:8080 (the user's settings): HTTP 200 - carried the file; the file came "
              L"from https://cdn.example.net/x/UpdateContractor.exe (203.0.113.5 "
              L"(https://www.example.net/k/))");

    // A dead web folder, then an FTP server that carries the file.
    connect.Servers = {refused, ftpCarrier};
    connect.RememberedPassive = false;
    EXPECT_EQ(Line(connect),
              L"connect: ok - 2 addresses tried: [1] proxy 192.0.2.80:3128 "
              L"(https://cdn.example.net/k/): https://cdn.example.net/k/UpdateContractor.exe "
              L"through the proxy 192.0.2.80:3128 (the setting): HTTP 403 - no connection: The "
              L"proxy 192.0.2.80:3128 refused the tunnel (HTTP 403); [2] 192.0.2.7: logged in in "
              L"active mode, carried the file; the file came from 192.0.2.7");
}

// An account written into ServerAddress: the settings line that the check prints and the record
// keeps, and the connect line of Update.exe's run, which goes on from settings problems, name the
// entry without what stands before "@".
TEST(RunWordingTest, AnAccountInServerAddressNeverReachesALine) {
    const struct {
        std::wstring address;
        std::wstring shown;
    } rows[] = {
        {L"ftp://kuser:Qz-9x77@update.example.com", L"...@update.example.com"},
        {L"https://kuser:Qz-9x77@update.example.com/", L"...@update.example.com/"},
        {L"kuser:Qz-9x77@192.0.2.7", L"...@192.0.2.7"},
        {L"192.0.2.1,kuser:Qz,9x77@192.0.2.7", L"...@192.0.2.7"},
    };
    const std::wstring problem =
        L"\": a user name or password is not part of the address (what stands before \"@\" is "
        L"not shown): write the host alone, the account in ServerUser and ServerPassword";
    for (const auto& row : rows) {
        SCOPED_TRACE(WideToUtf8(row.address));
        Settings settings = Deployed();
        settings.ServerAddress = row.address;
        StepOutcome read = Step(UpdateStep::Settings, false);
        read.SettingsFile = L"C:/Kestrin/Update.ini";
        read.SettingsFileFound = true;
        read.SettingsProblems = SettingsProblems(settings);
        const std::wstring settingsLine = Line(read, settings);
        EXPECT_EQ(settingsLine,
                  L"settings: FAILED - C:/Kestrin/Update.ini (UTF-8): ServerAddress "
                  L"entry \"" +
                      row.shown + problem);

        FtpClient client;
        ConfigureUpdateServer(client, settings);
        const ServerWalkOutcome walk =
            FetchFromServers(client, settings, true, L"UpdateContractor.exe", L"unused.part");
        StepOutcome connect = Step(UpdateStep::Connect, false);
        connect.Servers = walk.Servers;
        const std::wstring connectLine = Line(connect, settings);
        EXPECT_EQ(connectLine, L"connect: FAILED - 1 address tried: [1] " +
                                   ShownServerAddress(row.address) +
                                   L": no address: ServerAddress entry \"" + row.shown + problem +
                                   L"; none carried the file");
        for (const std::wstring& line : {settingsLine, connectLine}) {
            for (const wchar_t* secret : {L"kuser", L"Qz", L"9x77"}) {
                EXPECT_EQ(line.find(secret), std::wstring::npos) << WideToUtf8(line);
            }
        }
    }
}

TEST(RunWordingTest, FolderAndDownloadLinesCarryTheReplyCode) {
    StepOutcome folder = Step(UpdateStep::Folder, false);
    folder.Folder = L"kestrin.example/Updates/";
    folder.Error = L"The server refused to change the folder (reply 550)";
    folder.ReplyCode = 550;
    EXPECT_EQ(Line(folder),
              L"folder: FAILED - kestrin.example/Updates/: The server refused to change the folder "
              L"(reply 550) - no such folder for this user");

    StepOutcome download = Step(UpdateStep::Download, false);
    download.Error = L"Receiving the file failed";
    download.ReplyCode = 426;
    FtpDetailsIn(download.Details).TransferPassive = true;
    EXPECT_EQ(Line(download),
              L"download: FAILED - UpdateContractor.exe: Receiving the file failed "
              L"(reply 426); in passive mode");

    StepOutcome fetched = Step(UpdateStep::Download, true);
    fetched.Bytes = 123456;
    fetched.Took = std::chrono::milliseconds(78);
    FtpDetailsIn(fetched.Details).TransferPassive = true;
    EXPECT_EQ(Line(fetched),
              L"download: ok - UpdateContractor.exe, 123456 bytes in 78 ms, in passive mode");
}

// The download line's account of the data-connection mode, for each way a transfer can go: the
// marker's remark only where the remembered active mode made no data connection.
TEST(RunWordingTest, DownloadLineNamesTheModeThatCarriedTheFileAndWhatTheMarkerWillDo) {
    constexpr wchar_t kNoData[] = L"The server refused an active data connection (reply 500)";
    const std::wstring markerRemark =
        L"; TIdFTP-Last-Passive.txt makes the next run of Update.exe try active mode first "
        L"(delete it to start in passive mode)";
    const std::wstring fetched = L"download: ok - UpdateContractor.exe, 10 bytes in 5 ms, ";
    const std::wstring failed =
        L"download: FAILED - UpdateContractor.exe: The server refused to send the file (reply "
        L"550); ";
    const struct {
        const char* name;
        bool fetched;
        bool passive;
        bool switched;
        bool rememberedPassive;
        std::wstring expected;
    } rows[] = {
        {"passive, as remembered", true, true, false, true, fetched + L"in passive mode"},
        {"active, as remembered", true, false, false, false, fetched + L"in active mode"},
        {"remembered active made no data connection, passive carried", true, true, true, false,
         fetched + L"in passive mode; active mode made no data connection: " + kNoData +
             markerRemark},
        {"remembered active made no data connection, passive refused the file", false, true, true,
         false,
         failed + L"in passive mode; active mode made no data connection: " + kNoData +
             markerRemark},
        // The login fell back to active mode: the marker is absent and names passive.
        {"active after the login's fallback made no data connection", true, true, true, true,
         fetched + L"in passive mode; active mode made no data connection: " + kNoData},
        {"passive made no data connection, active carried", true, false, true, true,
         fetched + L"in active mode; passive mode made no data connection: " + kNoData},
        {"passive after the login's fallback made no data connection", true, false, true, false,
         fetched + L"in active mode; passive mode made no data connection: " + kNoData},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StepOutcome download = Step(UpdateStep::Download, row.fetched);
        download.Bytes = 10;
        download.Took = std::chrono::milliseconds(5);
        download.RememberedPassive = row.rememberedPassive;
        download.Transfer.Fetched = row.fetched;
        FtpDetails& ftp = FtpDetailsIn(download.Details);
        ftp.TransferPassive = row.passive;
        ftp.Switched = row.switched;
        ftp.FirstError = row.switched ? kNoData : L"";
        if (!row.fetched) {
            download.Error = L"The server refused to send the file (reply 550)";
            download.ReplyCode = 550;
        }
        EXPECT_EQ(Line(download), row.expected);
    }
}

TEST(RunWordingTest, SignatureLineTellsTheCauseAndThePin) {
    const std::wstring pin(64, L'c');
    Settings pinned = Deployed();
    pinned.UpdatePublisherKey = pin;

    // Opened stays false, so the line stops at the system error and says nothing about a signature
    // that was never looked at.
    StepOutcome notOpened = Step(UpdateStep::Verify, false);
    notOpened.SystemError = 5;
    EXPECT_EQ(Line(notOpened), L"signature: FAILED - cannot open the downloaded file (error 5)");

    StepOutcome unsigned_ = Step(UpdateStep::Verify, false);
    unsigned_.Opened = true;
    // The status is written as an unsigned hexadecimal number. Where long has 32 bits it does not
    // fit the signed type, and the braces would reject the narrowing without the cast.
    unsigned_.Signature = {false, static_cast<long>(0x800B0100L), L"", L""};
    EXPECT_EQ(Line(unsigned_),
              L"signature: FAILED - no valid signature: the file is not signed (0x800B0100)");

    StepOutcome other = Step(UpdateStep::Verify, false);
    other.Opened = true;
    other.Signature = {true, 0, L"Other Ltd", pin};
    // The third value is the publisher's name and the fourth the key. Here the key matches but the
    // name does not, and the step fails: a matching pin does not make up for a wrong name, and the
    // line reports both results.
    other.Verdict = {false, true, false, true};
    EXPECT_EQ(
        Line(other, pinned),
        L"signature: FAILED - signed by \"Other Ltd\", which is not UpdatePublisher \"Kestrin "
        L"Ltd\"; its key matches UpdatePublisherKey=" +
            pin);

    StepOutcome good = Step(UpdateStep::Verify, true);
    good.Opened = true;
    good.Signature = {true, 0, L"Kestrin Ltd", pin};
    // No pin is set in these settings, so the key cannot fail. The line says that it is not set
    // and gives the signer's own pin in the form of a settings line.
    good.Verdict = {true, true, true, true};
    EXPECT_EQ(Line(good),
              L"signature: ok - signed by \"Kestrin Ltd\", which is UpdatePublisher; "
              L"UpdatePublisherKey not set, this signer's is UpdatePublisherKey=" +
                  pin);
}

// An accepted signer whose file the version rule refuses: the line fails and says why; a start
// that raised the remembered version says so in the record.
TEST(RunWordingTest, SignatureAndStartLinesTellTheVersion) {
    const std::wstring pin(64, L'c');
    StepOutcome older = Step(UpdateStep::Verify, false);
    older.Opened = true;
    older.Signature = {true, 0, L"Kestrin Ltd", pin};
    older.Verdict = {true, true, true, true};
    older.Failure = StartFailure::VersionRefused;
    older.Version.State = VersionResourceState::Found;
    older.Version.Version = *ParseVersion(L"1.5");
    older.Floor.Remembered = {RememberedState::Version, *ParseVersion(L"2.0")};
    older.VersionJudged = JudgeProgramVersion(older.Version, older.Floor);
    EXPECT_EQ(Line(older),
              L"signature: FAILED - signed by \"Kestrin Ltd\", which is UpdatePublisher; "
              L"UpdatePublisherKey not set, this signer's is UpdatePublisherKey=" +
                  pin +
                  L"; version 1.5.0.0, the highest this program folder has run 2.0.0.0; "
                  L"refused: version 1.5.0.0 is older than 2.0.0.0, the highest this program "
                  L"folder has run");

    StepOutcome refused = Step(UpdateStep::Start, false);
    refused.Failure = StartFailure::VersionRefused;
    EXPECT_EQ(Line(refused), L"start: FAILED - the version was refused: nothing was started");
    StepOutcome raised = Step(UpdateStep::Start, true);
    raised.Version = older.Version;
    raised.Version.Version = *ParseVersion(L"2.1");
    raised.VersionRemembered = true;
    EXPECT_EQ(Line(raised),
              L"start: ok - UpdateContractor.exe was started; version 2.1.0.0 is now the highest "
              L"this program folder has run");
}

// During a rotation the machines carry the old and the new pin: the line says which one the
// signer's key is, or that it is none of them.
TEST(RunWordingTest, SignatureLineSaysWhichPinOfAListMatched) {
    const std::wstring oldPin(64, L'a'), newPin(64, L'b'), thirdPin(64, L'c');
    Settings rotating = Deployed();
    // The order in the list matters to the wording, since the line numbers the pins from 1 as they
    // are written here.
    rotating.UpdatePublisherKey = oldPin + L"," + newPin;
    const struct {
        std::wstring signerPin;
        bool keyMatches;
        std::wstring ends;
    } cases[] = {
        {oldPin, true, L"; its key matches pin 1 of 2, UpdatePublisherKey=" + oldPin},
        {newPin, true, L"; its key matches pin 2 of 2, UpdatePublisherKey=" + newPin},
        {thirdPin, false,
         L"; its key is none of the 2 pins set, this signer's is UpdatePublisherKey=" + thirdPin},
    };
    for (const auto& c : cases) {
        // The publisher's name matches in every row, so the key alone decides the result and the
        // first and last values of the verdict follow it.
        StepOutcome outcome = Step(UpdateStep::Verify, c.keyMatches);
        outcome.Opened = true;
        outcome.Signature = {true, 0, L"Kestrin Ltd", c.signerPin};
        outcome.Verdict = {c.keyMatches, true, true, c.keyMatches};
        const std::wstring line = Line(outcome, rotating);
        // Only the ending is compared, because the words before it on the signer's name are the
        // same for all rows. For thirdPin the ending gives the signer's pin, which is in neither
        // place of the list.
        EXPECT_TRUE(line.ends_with(c.ends)) << WideToUtf8(line);
    }
}

TEST(RunWordingTest, ProgramFolderLineNamesEachProblemOfTheProgramFolder) {
    ProgramFolderFacts good;
    good.UserFolder = true;
    good.CanCreate = true;
    good.OldCopy = OldCopyState::Removable;
    good.AnsiPath = true;
    good.StartCheck = StartPathVerdict::SameFile;
    good.Elevated = false;
    const CheckLine ok = DescribeProgramFolder(good);
    EXPECT_TRUE(ok.Ok);
    EXPECT_EQ(FormatCheckLine(ok),
              L"program folder: ok - User\\ found; a new file can be made in the folder; the old "
              L"UpdateContractor.exe can be removed; the folder's path survives the ANSI code "
              L"page; the start check passes in this folder; this run is not elevated (only an "
              L"elevated run adds firewall rules)");

    const struct {
        const char* name;
        void (*spoil)(ProgramFolderFacts&);
        const wchar_t* says;
    } rows[] = {
        {"no User folder", [](ProgramFolderFacts& f) { f.UserFolder = false; },
         L"the folder User\\ is missing"},
        {"not writable",
         [](ProgramFolderFacts& f) {
             f.CanCreate = false;
             f.CreateError = 5;
             f.StartCheck.reset();
         },
         L"this user cannot make a new file in the folder (error 5)"},
        {"old copy held", [](ProgramFolderFacts& f) { f.OldCopy = OldCopyState::Held; },
         L"held open by a running program"},
        {"old copy denied", [](ProgramFolderFacts& f) { f.OldCopy = OldCopyState::Denied; },
         L"may not remove the old UpdateContractor.exe"},
        {"a folder of that name", [](ProgramFolderFacts& f) { f.OldCopy = OldCopyState::Folder; },
         L"a folder named UpdateContractor.exe"},
        {"not ANSI", [](ProgramFolderFacts& f) { f.AnsiPath = false; },
         L"cannot hold: the update program cannot be started"},
        {"start check fails",
         [](ProgramFolderFacts& f) { f.StartCheck = StartPathVerdict::OtherFile; },
         L"the start check fails in this folder"},
        {"cannot hold and rename", [](ProgramFolderFacts& f) { f.StartCheck.reset(); },
         L"cannot be held and renamed in place"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ProgramFolderFacts facts = good;
        row.spoil(facts);
        const CheckLine line = DescribeProgramFolder(facts);
        EXPECT_FALSE(line.Ok);
        EXPECT_NE(line.Detail.find(row.says), std::wstring::npos) << WideToUtf8(line.Detail);
        // Only the problems are named.
        EXPECT_EQ(line.Detail.find(L"this run is"), std::wstring::npos);
    }
}

}  // namespace
}  // namespace kestrin
