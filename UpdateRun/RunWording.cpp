/*
 * Puts step outcomes, firewall results and program folder facts into the CheckLines that the check
 * reports and the run record keeps. DescribeStep picks the describer for a step; that one builds
 * the detail from the outcome and, where needed, the settings, and the line carries the step's
 * name and whether it was ok. CheckLineText then joins a line into its printed form. The
 * describers hold no state of their own, so they can be called in whatever order the steps come. A
 * connection to one address written as such gets a short line, while a walk over several addresses
 * or a host name gets a numbered account.
 */
#include "UpdateRun/RunWording.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Os/KeyPin.h"
#include "ProgramFolder/ProgramFiles.h"
#include "StrLib/StrLib.h"
#include "UpdateInfo/ServerAddress.h"
#include "UpdateInfo/SourceUrl.h"
#include "UpdateInfo/WebSource.h"
#include "UpdateRun/VersionWording.h"

namespace kestrin {
namespace {

// The step's name is more than display: RunUpdateCheckEach compares it with "download" to learn
// whether an entry carried the file.
CheckLine Ok(const wchar_t* step, std::wstring detail) {
    return CheckLine{step, true, std::move(detail)};
}

CheckLine Failed(const wchar_t* step, std::wstring detail) {
    return CheckLine{step, false, std::move(detail)};
}

std::wstring Quoted(const std::wstring& text) {
    return L"\"" + text + L"\"";
}

std::wstring ModeName(bool passive) {
    return passive ? L"passive mode" : L"active mode";
}

// The failure message of an FTP step with the server's reply code, which deployers look up, even
// where the message itself does not name it.
std::wstring WithReplyCode(const std::wstring& message, int replyCode) {
    // Zero stands for no reply, so there is no code to add.
    if (replyCode == 0) {
        return message;
    }
    const std::wstring code = std::to_wstring(replyCode);
    // Keeps the code from being said twice: a message that holds "reply 550" stays as it is, while
    // "Login failed" with code 530 becomes "Login failed (reply 530)".
    if (message.find(L"reply " + code) != std::wstring::npos) {
        return message;
    }
    return message + L" (reply " + code + L")";
}

// How many pins the pin setting holds, in words: "set" for one, "set, N pins" for more.
std::wstring PinCount(const std::wstring& pinSetting) {
    const std::optional<std::vector<std::wstring_view>> pins = PinsOf(pinSetting);
    // A setting that PinsOf gives no value for reads the same as a single pin; a number is said
    // from two pins on. The pins themselves do not appear in the text.
    if (!pins || pins->size() < 2) {
        return L"set";
    }
    return L"set, " + std::to_wstring(pins->size()) + L" pins";
}

// How the connection to the server is made, as the settings ask for it.
std::wstring TlsModeText(const Settings& settings) {
    // This asks about the settings as a whole, the next test about ServerTls alone. When the whole
    // requires TLS and ServerTls does not, ServerTlsKey is what asked for it, so the order of the
    // two tests carries the meaning.
    if (ServerConnectionSecurity(settings) != FtpSecurity::TlsRequired) {
        return L"plain FTP (ServerTls not \"required\")";
    }
    if (ServerSecurity(settings.ServerTls) != FtpSecurity::TlsRequired) {
        return L"TLS required by ServerTlsKey (ServerTls not \"required\"), server key pin " +
               PinCount(settings.ServerTlsKey);
    }
    // Here ServerTls itself requires TLS and the pin is optional. Without one, the text names what
    // the server's certificate has to satisfy instead.
    return settings.ServerTlsKey.empty()
               ? L"TLS required, no server key pin (the server's certificate must chain to a "
                 L"trusted root and name ServerSite)"
               : L"TLS required, server key pin " + PinCount(settings.ServerTlsKey);
}

// Where the proxy chosen for a web folder sends it, and why: ServerProxy, or which of the user's
// settings (and what failed on the way), so that a deployer knows what to look at.
std::wstring ProxyInForceText(const ProxyInForce& chosen) {
    std::wstring proxy =
        chosen.Proxy ? L"through the proxy " + Utf8ToWide(chosen.Proxy->Text()) : L"";
    // Fallbacks follow in their stored order, giving "through the proxy A, then B, then C".
    for (const HttpProxyAddress& fallback : chosen.Fallbacks) {
        proxy += L", then " + Utf8ToWide(fallback.Text());
    }
    // A choice made by ServerProxy returns here, because everything below explains the user's or
    // the system's settings. No proxy in this case is the setting's "none".
    if (chosen.BySetting) {
        return chosen.Proxy ? proxy + L" (ServerProxy)" : L"direct (ServerProxy none)";
    }
    const std::wstring from = ProxySourceText(chosen.Decided);
    // Each branch below opens a parenthesis and leaves it open, so that the closing text and the
    // note land inside it. A new branch has to do the same.
    std::wstring text;
    if (chosen.Proxy) {
        text = proxy + L" (from " + from;
    } else if (chosen.Bypassed) {
        text = L"direct (bypassed in " + from;
    } else if (chosen.Decided == ProxySource::UserSettings) {
        text = L"direct (the user's settings name no proxy";
    } else if (chosen.Decided == ProxySource::Direct) {
        text = L"direct (no system proxy settings";
    } else {
        // What is left is a source that was consulted and led to no proxy without a bypass, so the
        // source is named.
        text = L"direct (from " + from;
    }
    text += L", ServerProxy empty";
    if (!chosen.Note.empty()) {
        text += L": " + chosen.Note;
    }
    return text + L")";
}

// Each web folder among the entries with the proxy in force for its file; nothing when there are
// none. Without a look-up (a run that does not name the proxies) the setting's own choice, or
// the system's proxy not looked up.
std::wstring WebProxyText(const Settings& settings, const std::vector<WebFolderProxy>& chosen) {
    const ServerAddressReading reading = ReadServerAddress(settings.ServerAddress);
    std::wstring text;
    for (const ServerEntry& entry : reading.Entries) {
        // An entry without a URL is not a web folder and has no HTTP proxy to speak of.
        if (!entry.Url) {
            continue;
        }
        // The separator depends on whether text exists already, not on the index: when the first
        // entry is skipped, the second still has to open with "; web folders: ".
        text += (text.empty() ? L"; web folders: " : L", ") + entry.Text + L" ";
        // The look-up goes by the entry's text as read from ServerAddress, so a choice has to be
        // stored under that same spelling to be found.
        if (const ProxyInForce* found = ProxyChosenFor(chosen, entry.Text)) {
            text += ProxyInForceText(*found);
        } else if (const std::optional<ProxyInForce> setting =
                       ProxyOfTheSetting(settings.ServerProxy)) {
            text += ProxyInForceText(*setting);
        } else {
            text += L"through the system's proxy for the user (ServerProxy empty, not looked up)";
        }
    }
    return text;
}

// The misspelt names, which the system's reader ignores without a word: names only, never a
// value.
std::wstring UnknownKeysText(const Settings& settings) {
    if (settings.UnknownKeys.empty()) {
        return L"";
    }
    std::wstring text = L"; unknown keys in [Settings], ignored: ";
    for (std::size_t i = 0; i < settings.UnknownKeys.size(); ++i) {
        text += (i == 0 ? L"" : L", ") + settings.UnknownKeys[i];
    }
    return text;
}

// A note, not a failure: without a pin the signer is judged by its name alone, which any
// certificate the machine trusts can carry, and Wine does not even check the root.
std::wstring PublisherKeyNote(const Settings& settings) {
    if (!settings.UpdatePublisherKey.empty()) {
        return L"";
    }
    return L"; note: without UpdatePublisherKey only the publisher's name is checked, and under "
           L"Wine the system does not check that the signature's root is trusted: set it "
           L"(UpdateCheck.exe /pin FILE gives the line)";
}

CheckLine DescribeSettings(const StepOutcome& outcome, const Settings& settings) {
    // Tested before the missing file: with no folder known, a message naming the file would send
    // the reader to a path that was never worked out.
    if (outcome.SettingsFile.parent_path().empty()) {
        return Failed(L"settings", L"cannot find the folder of UpdateCheck.exe");
    }
    if (!outcome.SettingsFileFound) {
        return Failed(L"settings", L"no settings file " + outcome.SettingsFile.wstring());
    }
    // The encoding tells apart a file that reads as empty because of how it was saved.
    const std::wstring file =
        outcome.SettingsFile.wstring() + L" (" + SettingsEncodingName(settings.Encoding) + L")";
    if (!outcome.SettingsProblems.empty()) {
        std::wstring detail = file + L": ";
        for (std::size_t i = 0; i < outcome.SettingsProblems.size(); ++i) {
            detail += (i == 0 ? L"" : L"; ") + outcome.SettingsProblems[i];
        }
        // The unknown keys are added to a failure too, since a misspelt name can be the very
        // reason a needed setting is reported as a problem.
        return Failed(L"settings", detail + UnknownKeysText(settings));
    }
    // The password is only ever said to be set: its value is shown nowhere.
    return Ok(L"settings",
              file + L": ServerAddress " + settings.ServerAddress + L", ServerSite " +
                  settings.ServerSite + L", ServerUser and ServerPassword set, UpdatePublisher " +
                  Quoted(settings.UpdatePublisher) + L", UpdatePublisherKey " +
                  (settings.UpdatePublisherKey.empty() ? L"not set"
                                                       : PinCount(settings.UpdatePublisherKey)) +
                  L"; " + TlsModeText(settings) + WebProxyText(settings, outcome.WebProxies) +
                  (RunLogOn(settings) ? L"; RunLog on" : L"") + UnknownKeysText(settings) +
                  PublisherKeyNote(settings));
}

// The system's codes of a connection refused (Winsock, POSIX) and of an address the network has
// no way to (host and network unreachable, each in both).
bool IsRefused(unsigned long code) {
    return code == 10061 || code == 111;
}
bool IsUnreachable(unsigned long code) {
    return code == 10065 || code == 10051 || code == 113 || code == 101;
}

// A connection that was never made, in words first and the system's code after: to a support
// person "no login" reads as a password problem, and a number alone says nothing.
std::wstring NoConnectionText(const SourceLogin& connection) {
    const std::wstring port = std::to_wstring(kServerPort);
    // No system error is taken as a wait that ran out, so the text gives the time limit and the
    // port instead of a code. The limit is divided as whole milliseconds: 15000 would read "15 s".
    if (connection.OsError == 0) {
        return L"no answer within " + std::to_wstring(kServerTimeout / 1000) +
               L" s: nothing answered at port " + port +
               L" there (a firewall that drops the "
               L"connection, or no machine at that address)";
    }
    const std::wstring code = L" (error " + std::to_wstring(connection.OsError) + L")";
    if (IsRefused(connection.OsError)) {
        return L"refused: nothing listens at port " + port + L" there" + code;
    }
    if (IsUnreachable(connection.OsError)) {
        return L"unreachable: the network has no way to that address" + code;
    }
    // For other codes the connection's own message is used, and the code is not appended here.
    return L"no connection: " + connection.Error;
}

// Where one try went: the address, and the entry of ServerAddress it came from when that was a
// name (or no address came of it).
std::wstring ServerPlace(const ServerTry& server) {
    // A name that could not be looked up has no address, so the entry is all there is to show.
    if (server.Address.empty()) {
        return server.Entry;
    }
    // An IPv6 address is written in brackets in the entry but stored without them; both forms
    // count as the address itself. OneAddressWritten depends on getting the bare address back in
    // this case, and on getting "A (name)" when a name led to address A.
    if (server.Entry == server.Address || server.Entry == L"[" + server.Address + L"]") {
        return server.Address;
    }
    return server.Address + L" (" + server.Entry + L")";
}

// Each URL a web folder's try asked for, with the proxy that carried it (and where the proxy came
// from) or "direct", and the HTTP status it gave.
std::wstring HopsText(const HttpDetails& http) {
    std::wstring text;
    // Hops are told in the order they were asked for, so a redirect reads "U1 direct: HTTP 302,
    // then U2 direct: HTTP 200". The proxy is taken from each hop, but where it came from is held
    // once for the whole try.
    for (std::size_t i = 0; i < http.Hops.size(); ++i) {
        const HttpHop& hop = http.Hops[i];
        text +=
            (i == 0 ? L"" : L", then ") + Utf8ToWide(hop.Url) +
            (hop.Proxy.empty() ? std::wstring(L" direct")
                               : L" through the proxy " + Utf8ToWide(hop.Proxy) + L" (" +
                                     http.Proxy.From + L")") +
            L": " +
            (hop.Status == 0 ? std::wstring(L"no answer") : L"HTTP " + std::to_wstring(hop.Status));
    }
    return text.empty() ? std::wstring(L"nothing asked for") : text;
}

// What a web folder answered: the URLs asked for, then how the try ended.
std::wstring WebAnswer(const ServerTry& server, const HttpDetails& http) {
    // Stays empty for a stage that has no case below, and the answer would then end after the
    // dash; a new ServerStage needs a case here and in ServerAnswer.
    std::wstring end;
    switch (server.Stage) {
        case ServerStage::NoAddress:
            // Returns at once, without the list of URLs: with no address there was nothing to ask.
            return L"no address: " + server.Error;
        case ServerStage::NotConnected:
            end = L"no connection: " + server.Connect.Error;
            break;
        case ServerStage::Busy:
            end = L"busy at each of " + std::to_wstring(server.Tries) + L" tries: " +
                  server.Connect.Error;
            break;
        case ServerStage::FolderRefused:
            end = L"the folder refused: " + server.Error;
            break;
        case ServerStage::NotFetched:
            end = L"the file did not arrive: " + server.Transfer.Error;
            break;
        case ServerStage::Fetched:
            end = L"carried the file";
            break;
    }
    return HopsText(http) + L" - " + end;
}

// What one address answered in a walk over several.
std::wstring ServerAnswer(const ServerTry& server, bool remembered) {
    // Web folders are told apart first, because the modes and reply codes below belong to FTP.
    if (const HttpDetails* http = HttpDetailsOf(server.Details)) {
        return WebAnswer(server, *http);
    }
    const FtpDetails* ftp = FtpDetailsOf(server.Details);
    // Built ahead for the three stages that follow a login. Without FTP details the mode is
    // unknown and is left out.
    const std::wstring loggedIn =
        ftp == nullptr ? std::wstring(L"logged in") : L"logged in in " + ModeName(ftp->Passive);
    switch (server.Stage) {
        case ServerStage::NoAddress:
            return L"no address: " + server.Error;
        case ServerStage::NotConnected:
            // Separates a server that was never reached from one that answered but let nobody in.
            // Only the second has modes and a reply code worth telling.
            if (server.Connect.NoConnection) {
                return NoConnectionText(server.Connect);
            }
            // Names both modes, the remembered one first, since that is the one tried first.
            return L"no login in " + ModeName(remembered) + L" nor in " + ModeName(!remembered) +
                   L": " + WithReplyCode(server.Connect.Error, server.Connect.ReplyCode);
        case ServerStage::Busy:
            return L"busy at each of " + std::to_wstring(server.Tries) + L" tries: " +
                   WithReplyCode(server.Connect.Error, server.Connect.ReplyCode);
        case ServerStage::FolderRefused:
            return loggedIn + L", the updates folder refused: " +
                   WithReplyCode(server.Error, server.ReplyCode);
        case ServerStage::NotFetched:
            return loggedIn + L", the file did not arrive: " +
                   WithReplyCode(server.Transfer.Error, server.Transfer.ReplyCode);
        case ServerStage::Fetched:
            return loggedIn + L", carried the file";
    }
    return L"?";
}

// The line of a walk that tried more than one address, or a host name: each address in the order
// tried with what it answered, then which one carried the file. Ok as the step is: the deciding
// address logged in.
CheckLine DescribeWalk(const StepOutcome& outcome) {
    std::wstring detail =
        std::to_wstring(outcome.Servers.size()) +
        (outcome.Servers.size() == 1 ? L" address tried: " : L" addresses tried: ");
    // Points into outcome.Servers, which outlives this call. It stays null when no try reached the
    // Fetched stage.
    const ServerTry* carrier = nullptr;
    for (std::size_t i = 0; i < outcome.Servers.size(); ++i) {
        const ServerTry& server = outcome.Servers[i];
        detail += (i == 0 ? L"[" : L"; [") + std::to_wstring(i + 1) + L"] " + ServerPlace(server) +
                  L": " + ServerAnswer(server, outcome.RememberedPassive);
        if (server.Stage == ServerStage::Fetched) {
            carrier = &server;
        }
    }
    if (carrier == nullptr) {
        // This can stand in a line that is ok: the connect step is judged by the login, and the
        // file may still fail to arrive after it.
        detail += L"; none carried the file";
    } else {
        // A web folder's file came from the last URL asked for (after any redirects).
        const HttpDetails* http = HttpDetailsOf(carrier->Details);
        // After redirects the last hop can be on another host than the entry, so its URL comes
        // first and the entry's place follows in parentheses. Without hops the place stands alone.
        detail += L"; the file came from " +
                  (http != nullptr && !http->Hops.empty()
                       ? Utf8ToWide(http->Hops.back().Url) + L" (" + ServerPlace(*carrier) + L")"
                       : ServerPlace(*carrier));
    }
    return CheckLine{L"connect", outcome.Ok, detail};
}

// Whether the walk's account is the one-address line every run had before several could be
// named: one address written as such.
bool OneAddressWritten(const StepOutcome& outcome) {
    if (outcome.Servers.size() > 1) {
        return false;
    }
    // No list of tries means there is nothing to number, so DescribeConnection words the outcome
    // from its Connection alone.
    if (outcome.Servers.empty()) {
        return true;
    }
    const ServerTry& server = outcome.Servers.front();
    // The place equals the address just when the entry was that address, bracketed or not. A host
    // name gives "A (name)" and goes to the walk's wording, so that the reader sees which address
    // the name led to.
    return server.Stage != ServerStage::NoAddress && ServerPlace(server) == server.Address;
}

// The reply to the user name from a server that wants TLS before the login: often 530 or 550.
bool UserNameRefused(const SourceLogin& connection) {
    // Searching backwards from position 0 tests the beginning of the message only. The match hangs
    // on the wording of the error text, so a change of that wording has to be made here as well.
    return (connection.ReplyCode == 530 || connection.ReplyCode == 550) &&
           connection.Error.rfind(L"The server refused the user name", 0) == 0;
}

CheckLine DescribeConnection(const StepOutcome& outcome, const Settings& settings) {
    if (!OneAddressWritten(outcome)) {
        return DescribeWalk(outcome);
    }
    const SourceLogin& connection = outcome.Connection;
    const bool remembered = outcome.RememberedPassive;
    const std::wstring lastError = WithReplyCode(connection.Error, connection.ReplyCode);
    // Empty without TLS, so that it can be appended to each line below without a further test.
    const std::wstring tls = HasTls(connection.Tls) ? L"; " + DescribeTls(connection.Tls) : L"";
    // Comes before the refused login, because a connection that was never made has no reply and no
    // mode to report.
    if (!connection.Connected && connection.NoConnection) {
        return Failed(L"connect", NoConnectionText(connection));
    }
    if (!connection.Connected) {
        std::wstring detail = L"in " + ModeName(remembered) + L" and in " + ModeName(!remembered) +
                              L"; the last attempt: " + lastError + tls;
        // The hint about TLS is tried first, as both hints can apply to a 530. Refused at the user
        // name over plain FTP, a 530 points to TLS; refused later, or with TLS already in force,
        // it points to the user and password.
        if (UserNameRefused(connection) &&
            ServerConnectionSecurity(settings) != FtpSecurity::TlsRequired) {
            detail += L" - the server may require TLS before the login (ServerTls=required)";
        } else if (connection.ReplyCode == 530) {
            detail += L" - check ServerUser and ServerPassword";
        }
        return Failed(L"connect", detail);
    }
    const FtpDetails* ftp = FtpDetailsOf(outcome.Details);
    // A source without FTP details has no data-connection mode, so the login is all that can be
    // said.
    if (ftp == nullptr) {
        return Ok(L"connect", L"logged in" + tls);
    }
    if (ftp->FirstAttempt) {
        return Ok(L"connect", ModeName(ftp->Passive) + L", the remembered one" + tls);
    }
    // The login worked in the second mode, and the connection's error text is used here as the
    // reason the remembered mode failed. That is why lastError appears in a line that is ok.
    return Ok(L"connect", ModeName(ftp->Passive) + L", not the remembered one; " +
                              ModeName(remembered) + L" failed: " + lastError + tls);
}

CheckLine DescribeFolder(const StepOutcome& outcome) {
    if (outcome.Ok) {
        return Ok(L"folder", outcome.Folder);
    }
    std::wstring detail = outcome.Folder + L": " + WithReplyCode(outcome.Error, outcome.ReplyCode);
    // The reply 550 means the path cannot be used, which on entering a folder mostly comes down to
    // a wrong name or missing rights for this user.
    if (outcome.ReplyCode == 550) {
        detail += L" - no such folder for this user";
    }
    return Failed(L"folder", detail);
}

// The mode that carried the download (or was tried last); when the first mode made no data
// connection, that mode and why; and when that was the remembered active mode, that the marker
// still makes the next run of Update.exe try it first.
std::wstring TransferModeText(const FtpDetails& transfer, bool rememberedPassive) {
    std::wstring text = L"in " + ModeName(transfer.TransferPassive);
    // Without a switch the mode named is the one tried first, and there is no earlier failure to
    // explain.
    if (!transfer.Switched) {
        return text;
    }
    // There are just two modes, so after a switch the first one was the opposite of the one used
    // last.
    const bool firstPassive = !transfer.TransferPassive;
    text += L"; " + ModeName(firstPassive) + L" made no data connection: " + transfer.FirstError;
    // Advice on the marker fits only when active mode was both remembered and tried first. With
    // passive mode remembered, or passive mode failing first, deleting the marker would not help.
    if (!firstPassive && !rememberedPassive) {
        // The check only reads the marker; Update.exe's next run still starts in active mode and
        // waits for its failure once more before it remembers the mode that worked.
        text += std::wstring(L"; ") + kPassiveMarkerFileName +
                L" makes the next run of Update.exe try active mode first (delete it to start in "
                L"passive mode)";
    }
    return text;
}

CheckLine DescribeDownload(const StepOutcome& outcome, const Settings& settings) {
    const std::wstring name = kUpdateContractorFileName;
    const FtpDetails* ftp = FtpDetailsOf(outcome.Details);
    const std::wstring mode =
        ftp == nullptr ? std::wstring() : TransferModeText(*ftp, outcome.RememberedPassive);
    if (!outcome.Ok) {
        std::wstring detail =
            name + L": " + WithReplyCode(outcome.Error, outcome.ReplyCode) + L"; " + mode;
        // The reply 425 says that the data connection could not be opened. Over plain FTP that has
        // ordinary causes, so the explanation about TLS sessions is added only when TLS is
        // required.
        if (outcome.ReplyCode == 425 &&
            ServerConnectionSecurity(settings) == FtpSecurity::TlsRequired) {
            detail +=
                L" - the server refused the secure data connection (commonly: it requires TLS "
                L"session reuse on the data connection; see Session reuse in the deployment "
                L"guide)";
        }
        return Failed(L"download", detail);
    }
    return Ok(L"download", name + L", " + std::to_wstring(outcome.Bytes) + L" bytes in " +
                               std::to_wstring(outcome.Took.count()) + L" ms, " + mode);
}

CheckLine DescribeSignature(const StepOutcome& outcome, const Settings& settings) {
    // Checked first, because without the opened file the signature and the verdict say nothing.
    if (!outcome.Opened) {
        return Failed(L"signature", L"cannot open the downloaded file (error " +
                                        std::to_wstring(outcome.SystemError) + L")");
    }
    const SignatureInfo& info = outcome.Signature;
    if (!info.Valid) {
        std::wstring detail = L"no valid signature: " + TrustStatusText(info.Status);
        // The signer of a signature that is not valid is still named when known, as a help in
        // finding out which file was delivered.
        if (!info.SignerName.empty()) {
            detail += L"; signer " + Quoted(info.SignerName);
        }
        return Failed(L"signature", detail);
    }
    const SignerVerdict& verdict = outcome.Verdict;
    // The name is judged apart from the key: a line can say that the name matches and then that
    // the key does not, which shows the reader which of the two settings to look at.
    std::wstring detail = L"signed by " + Quoted(info.SignerName) +
                          (verdict.NameMatches ? L", which is UpdatePublisher"
                                               : L", which is not UpdatePublisher " +
                                                     Quoted(settings.UpdatePublisher));
    // The pin is printed in the form the setting takes, so that it can be copied into Update.ini.
    const std::wstring pinSetting = L"UpdatePublisherKey=" + info.SignerKeyPin;
    // An unreadable pin is handled before the rest, since the branches below print or compare this
    // signer's pin.
    if (info.SignerKeyPin.empty()) {
        detail += L"; the signer's key pin cannot be read";
    } else if (settings.UpdatePublisherKey.empty()) {
        detail += L"; UpdatePublisherKey not set, this signer's is " + pinSetting;
    } else {
        // With several pins, which one: during a rotation it tells the old key from the new.
        const std::optional<std::vector<std::wstring_view>> pins =
            PinsOf(settings.UpdatePublisherKey);
        // Zero when the setting cannot be split into pins, which leads to the wordings for a
        // single pin.
        const std::size_t count = pins ? pins->size() : 0;
        // The position counts from 0 and is printed from 1: the second of three pins reads "pin 2
        // of 3".
        const std::optional<std::size_t> matched =
            MatchingPin(settings.UpdatePublisherKey, info.SignerKeyPin);
        if (verdict.KeyMatches && matched && count > 1) {
            detail += L"; its key matches pin " + std::to_wstring(*matched + 1) + L" of " +
                      std::to_wstring(count) + L", " + pinSetting;
        } else if (verdict.KeyMatches) {
            // Reached with a single pin, or when the position is not known; naming a number would
            // then add nothing.
            detail += L"; its key matches " + pinSetting;
        } else if (count > 1) {
            detail += L"; its key is none of the " + std::to_wstring(count) +
                      L" pins set, this signer's is " + pinSetting;
        } else {
            detail += L"; its key is not the one set, this signer's is " + pinSetting;
        }
    }
    // The version is told only for an accepted signer. For another signer the refusal is already
    // explained, and the version was not what decided it.
    if (verdict.Accepted) {
        detail += VersionDetail(outcome);
    }
    // Two conditions make the step ok: the signer was accepted and the version was not refused. An
    // accepted signer with a refused version therefore gives a failed line whose signer part reads
    // as a match.
    return CheckLine{L"signature",
                     verdict.Accepted && outcome.VersionJudged.Refusal == VersionRefusal::None,
                     detail};
}

std::wstring WithSystemError(const wchar_t* text, unsigned long error) {
    // Zero means the system gave no code, and "(error 0)" would read like a success.
    return error == 0 ? std::wstring(text)
                      : std::wstring(text) + L" (error " + std::to_wstring(error) + L")";
}

CheckLine DescribeStart(const StepOutcome& outcome) {
    switch (outcome.Failure) {
        case StartFailure::None:
            // The second half appears only when the version was remembered; otherwise the line
            // does not claim that a highest version was recorded.
            return Ok(L"start", outcome.VersionRemembered
                                    ? L"UpdateContractor.exe was started; version " +
                                          FormatVersion(outcome.Version.Version) +
                                          L" is now the highest this program folder has run"
                                    : L"UpdateContractor.exe was started");
        case StartFailure::CannotOpen:
            return Failed(L"start",
                          WithSystemError(L"the download cannot be opened", outcome.SystemError));
        case StartFailure::SignerRefused:
            return Failed(L"start", L"the signature was refused: nothing was started");
        case StartFailure::VersionRefused:
            return Failed(L"start", L"the version was refused: nothing was started");
        case StartFailure::CannotPlace:
            return Failed(L"start", WithSystemError(L"the verified file cannot be put in place as "
                                                    L"UpdateContractor.exe",
                                                    outcome.SystemError));
        case StartFailure::NotTheHeldFile:
            return Failed(L"start", L"the start path does not lead to the verified file");
        case StartFailure::PathNotAnsi:
            return Failed(L"start", L"the ANSI code page cannot hold the program's path");
        case StartFailure::CannotStart:
            return Failed(L"start", WithSystemError(L"the system did not start the process",
                                                    outcome.SystemError));
    }
    // Reached only by a value that has no case above. A new StartFailure needs its own case, or
    // its line fails without a reason.
    return Failed(L"start", L"");
}

// Whether there was an old copy and what became of it.
CheckLine DescribeRemoval(const StepOutcome& outcome) {
    // Tested ahead of the general failure, because here the download belongs to another run and
    // the old program is not the cause.
    if (outcome.DownloadHeld) {
        return Failed(L"remove", std::wstring(kDownloadFileName) +
                                     L" is held by another run, which is still "
                                     L"downloading: nothing was removed");
    }
    if (!outcome.Ok) {
        return Failed(L"remove", L"the old UpdateContractor.exe cannot be removed");
    }
    // Only successful outcomes get here, so finding nothing to remove counts as ok. A folder at
    // the name is left standing and is reported as such.
    switch (outcome.OldCopy) {
        case EntryKind::None:
            return Ok(L"remove", L"none there: no old UpdateContractor.exe stood in the folder");
        case EntryKind::Folder:
            return Ok(L"remove",
                      L"none there: a folder named UpdateContractor.exe stands in its place");
        case EntryKind::Link:
            return Ok(L"remove",
                      L"removed: a link named UpdateContractor.exe (not what it led to)");
        case EntryKind::File:
        case EntryKind::Other:
            // Plain files and other entries share the wording after the switch.
            break;
    }
    return Ok(L"remove", L"removed: the old UpdateContractor.exe");
}

}  // namespace

std::wstring CheckLineText(const CheckLine& line) {
    // SingleLine is applied to the joined text, so a line break inside a server's message cannot
    // split one step over two lines. The result has the form "connect: ok - logged in".
    return SingleLine(line.Step + (line.Ok ? L": ok - " : L": FAILED - ") + line.Detail);
}

CheckLine DescribeFirewall(const RuleReport& rule) {
    switch (rule.Outcome) {
        case RuleOutcome::Found:
            // A rule that was already there is as good as one just added: both leave the program
            // with its rule, so both are ok.
            return Ok(L"firewall", rule.Path + L": its rule was there");
        case RuleOutcome::Added:
            return Ok(L"firewall", rule.Path + L": its rule was added");
        case RuleOutcome::Failed:
            break;
    }
    return Failed(L"firewall", rule.Path + L": its rule cannot be added: " + rule.Message);
}

CheckLine FirewallNotChecked() {
    // Marked ok because a user without the rights has not failed at anything. RunRecordBlock
    // writes this line when FirewallChecked is false.
    return Ok(L"firewall", L"the user is no administrator: the rules were not looked at");
}

const wchar_t* StatusText(UpdateStep step) noexcept {
    switch (step) {
        case UpdateStep::Settings:
            // Problems with the settings have no status text of their own here, so a caller gets
            // an empty string, not a null pointer.
            return L"";
        case UpdateStep::Internet:
            return kNoInternetText;
        case UpdateStep::Remove:
            // The user is told that the program is already running for each failed removal,
            // whatever kept the old copy in place. The cause is found in the lines of
            // DescribeRemoval and DescribeProgramFolder.
            return kAlreadyRunningText;
        case UpdateStep::Connect:
        case UpdateStep::Folder:
            return kCannotConnectText;
        case UpdateStep::Download:
            return kMissingText;
        case UpdateStep::Scratch:
        case UpdateStep::Verify:
        case UpdateStep::Start:
        case UpdateStep::ProgramFolder:
            // These steps share the general text after the switch, as does a step added later
            // without a case.
            break;
    }
    return kCannotRunText;
}

std::wstring TrustStatusText(long status) {
    struct Known {
        unsigned long Status;
        const wchar_t* Text;
    };
    static constexpr Known kKnown[] = {
        {0x800B0100ul, L"the file is not signed"},
        {0x80096010ul, L"the file was changed after it was signed"},
        {0x800B0109ul, L"the certificate's root is not trusted on this machine"},
        {0x800B010Aul, L"the certificate chain cannot be built"},
        {0x800B0101ul, L"the certificate has expired and the signature has no time stamp"},
        {0x800B010Cul, L"the certificate was revoked"},
        {0x800B0110ul, L"the certificate is not for code signing"},
        {0x800B0111ul, L"the certificate is explicitly distrusted"},
        {0x800B0003ul, L"the file is not a program file that can carry a signature"},
        {0x80096019ul, L"the certificate's basic constraints are not valid"},
    };
    // Where long has 64 bits, a negative status is sign-extended: -2146762496 becomes
    // 0xFFFFFFFF800B0100. The mask brings it back to 0x800B0100, so that it is found in the table
    // and prints as eight digits.
    const auto code = static_cast<unsigned long>(status) & 0xFFFFFFFFul;
    wchar_t hex[16];
    std::swprintf(hex, sizeof hex / sizeof hex[0], L"0x%08lX", code);
    for (const Known& known : kKnown) {
        if (known.Status == code) {
            // The code is kept beside the words, as it is for statuses the table does not know, so
            // that it can be looked up either way.
            return std::wstring(known.Text) + L" (" + hex + L")";
        }
    }
    return std::wstring(L"the system's trust verification refused it (") + hex + L")";
}

CheckLine DescribeProgramFolder(const ProgramFolderFacts& facts) {
    // Each fact goes into one of two lists and only one list is shown at the end. All facts are
    // judged before that, so one run names every problem found here together.
    std::vector<std::wstring> problems;
    std::vector<std::wstring> found;
    if (facts.UserFolder) {
        found.push_back(L"User\\ found");
    } else {
        problems.push_back(
            L"the folder User\\ is missing: the update program cannot be started without it");
    }
    if (facts.CanCreate) {
        found.push_back(L"a new file can be made in the folder");
    } else {
        problems.push_back(L"this user cannot make a new file in the folder (error " +
                           std::to_wstring(facts.CreateError) +
                           L"): run Update.exe elevated, or let it write the folder");
    }
    switch (facts.OldCopy) {
        case OldCopyState::None:
            found.push_back(L"no old UpdateContractor.exe");
            break;
        case OldCopyState::Removable:
            found.push_back(L"the old UpdateContractor.exe can be removed");
            break;
        case OldCopyState::Held:
            // Quotes the status text that Update.exe shows when the removal fails, so that a
            // deployer can match this line with what a user reports.
            problems.push_back(
                L"the old UpdateContractor.exe is held open by a running program (the update "
                L"program itself, or a scanner): \"" +
                std::wstring(kAlreadyRunningText) + L"\"");
            break;
        case OldCopyState::Denied:
            problems.push_back(L"this user may not remove the old UpdateContractor.exe: \"" +
                               std::wstring(kAlreadyRunningText) + L"\"; run Update.exe elevated");
            break;
        case OldCopyState::Folder:
            problems.push_back(L"a folder named UpdateContractor.exe stands in the program folder");
            break;
    }
    if (facts.AnsiPath) {
        found.push_back(L"the folder's path survives the ANSI code page");
    } else {
        problems.push_back(
            L"the folder's path holds characters that the ANSI code page cannot hold: the update "
            L"program cannot be started from it");
    }
    // StartCheck has three states: passed, failed with another verdict, or no value because the
    // check did not come about.
    if (facts.StartCheck == StartPathVerdict::SameFile) {
        found.push_back(L"the start check passes in this folder");
    } else if (facts.StartCheck.has_value()) {
        problems.push_back(
            L"the start check fails in this folder: its path does not lead back to the file "
            L"that was put in place");
    } else if (facts.CanCreate) {
        // A missing verdict is listed only when files can be made in the folder. Otherwise the
        // failed creation is already listed, and this would report the same cause twice.
        problems.push_back(L"a file made in the folder cannot be held and renamed in place");
    }
    // Elevation is a plain fact and is not counted as a problem, so it shows only in a line that
    // is ok.
    found.push_back(facts.Elevated
                        ? L"this run is elevated"
                        : L"this run is not elevated (only an elevated run adds firewall rules)");

    // With one problem or more the good findings are left out, which keeps the line to what needs
    // doing.
    const std::vector<std::wstring>& shown = problems.empty() ? found : problems;
    std::wstring detail;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        detail += (i == 0 ? L"" : L"; ") + shown[i];
    }
    return CheckLine{L"program folder", problems.empty(), detail};
}

std::wstring EntryHeading(std::size_t index, std::size_t count, const std::wstring& entry) {
    // `index` is printed as given and has to count from 1, which the caller sees to with i + 1.
    return SingleLine(L"==== entry " + std::to_wstring(index) + L" of " + std::to_wstring(count) +
                      L": " + entry);
}

CheckLine DescribeEachEntry(const std::vector<EntryVerdict>& verdicts) {
    std::size_t passed = 0;
    std::wstring entries;
    for (std::size_t i = 0; i < verdicts.size(); ++i) {
        const EntryVerdict& verdict = verdicts[i];
        std::wstring what = verdict.Fetched ? L"carried the file" : L"did not carry the file";
        // The file's arrival and the failure are told separately, since an entry can carry the
        // file and still fail later: "carried the file, FAILED at signature: ...". Only an entry
        // without a failure counts as passed.
        if (verdict.Failure) {
            what += L", FAILED at " + verdict.Failure->Step + L": " + verdict.Failure->Detail;
        } else {
            what += L", every step ok";
            ++passed;
        }
        entries += (i == 0 ? L"[" : L"; [") + std::to_wstring(i + 1) + L"] " + verdict.Entry +
                   L": " + what;
    }
    const std::wstring count = std::to_wstring(verdicts.size());
    // An empty list would read "all 0 entries passed"; RunUpdateCheckEach does not get here
    // without entries, as it hands that case to RunUpdateCheck.
    if (passed == verdicts.size()) {
        return Ok(L"summary", L"all " + count + L" entries passed every step: " + entries);
    }
    return Failed(L"summary", std::to_wstring(passed) + L" of " + count +
                                  L" entries passed every step: " + entries);
}

// The settings have to be the ones the run used, since several describers explain a failure by
// what the settings asked for.
CheckLine DescribeStep(const StepOutcome& outcome, const Settings& settings) {
    switch (outcome.Step) {
        case UpdateStep::Settings:
            return DescribeSettings(outcome, settings);
        case UpdateStep::Internet:
            return outcome.Ok
                       ? Ok(L"internet", L"the system reports a connection to the Internet")
                       : Failed(L"internet", L"the system reports no connection to the Internet");
        case UpdateStep::Connect:
            return DescribeConnection(outcome, settings);
        case UpdateStep::Folder:
            return DescribeFolder(outcome);
        case UpdateStep::Download:
            return DescribeDownload(outcome, settings);
        case UpdateStep::Verify:
            return DescribeSignature(outcome, settings);
        case UpdateStep::Scratch:
            // The download's folder, apart from the download itself.
            return outcome.Ok
                       ? Ok(L"scratch folder", L"a folder of its own in the temporary folder")
                       : Failed(L"scratch folder",
                                L"cannot make a folder in the temporary folder (error " +
                                    std::to_wstring(outcome.SystemError) + L")");
        case UpdateStep::ProgramFolder:
            return DescribeProgramFolder(outcome.FolderFacts);
        case UpdateStep::Remove:
            return DescribeRemoval(outcome);
        case UpdateStep::Start:
            return DescribeStart(outcome);
    }
    // Reached only by a step without a case above; it counts as failed, so that a forgotten step
    // cannot pass as ok.
    return CheckLine{L"?", false, L""};
}

}  // namespace kestrin
