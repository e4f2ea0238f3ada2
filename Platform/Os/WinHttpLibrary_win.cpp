/*
 * Fills one table of WinHTTP function pointers through the shared loader and gives every caller
 * that same table.
 */
#include "Platform/Os/WinHttpLibrary.h"

#include "Platform/Os/LoadSystemLibrary_win.h"

namespace kestrin {

const WinHttpApi* WinHttp() noexcept {
    using system_library::Resolve;
    // Initialized once, even when first calls race; a null result is kept too, so a failed load is
    // not retried.
    static const WinHttpApi* const api =
        system_library::Load<WinHttpApi>(L"winhttp.dll", [](HMODULE module, WinHttpApi& a) {
            // Stops at the first name that fails, leaving later members unresolved; false marks
            // the whole table unusable.
            return Resolve(module, "WinHttpOpen", a.WinHttpOpen) &&
                   Resolve(module, "WinHttpCloseHandle", a.WinHttpCloseHandle) &&
                   Resolve(module, "WinHttpSetTimeouts", a.WinHttpSetTimeouts) &&
                   Resolve(module, "WinHttpGetIEProxyConfigForCurrentUser",
                           a.WinHttpGetIEProxyConfigForCurrentUser) &&
                   Resolve(module, "WinHttpGetProxyForUrl", a.WinHttpGetProxyForUrl);
        });
    return api;
}

}  // namespace kestrin
