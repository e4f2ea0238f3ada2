#include "Platform/Http/SystemProxy.h"

namespace kestrin {

// No system-wide proxy settings exist here that Windows' programs would honour: the proxy comes
// from the setting alone.
SystemProxy FindSystemProxy(const HttpsUrl& /*url*/, int /*timeoutMs*/,
                            const std::stop_token& /*stop*/) {
    return {};
}

}  // namespace kestrin
