#include "Platform/Http/ProxyTunnel.h"

namespace kestrin {

// No logon of the user's that a proxy would take exists here.
std::unique_ptr<ProxyAuthenticator> LogonAuthenticator(const std::string& /*proxyHost*/) {
    return nullptr;
}

}  // namespace kestrin
