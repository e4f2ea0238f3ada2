// Many machines updating at once against a farm (RunFarmClients, tests/UpdateInfo/FarmLoad.h):
// N clients on threads of their own, each running the update run's walk with the real client,
// started together, each into a file of its own; every copy is compared byte for byte with the
// served file.
//
//   farm_load --clients N --addresses A[,B...] --site S --expect FILE --out DIR [--user U]
//
// --addresses are what the look-up of the one name "farm.invalid" gives, rotated by one for each
// client as a round-robin name server rotates its answer. The password comes from FTP_PASSWORD.
// Prints: clients, exact copies, turned away at first (a busy answer at any try), the longest
// wait of a client, the total time; exit code 0 when every client holds the exact file.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "StrLib/StrLib.h"
#include "tests/UpdateInfo/FarmLoad.h"

namespace {

using namespace kestrin;

int Usage() {
    std::fputs(
        "usage: farm_load --clients N --addresses A[,B...] --site S --expect FILE --out DIR "
        "[--user U] (password from FTP_PASSWORD)\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    test::FarmLoad load;
    load.Login.ServerUser = L"U";
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--clients") {
            load.Clients = std::atoi(value.c_str());
        } else if (option == "--addresses") {
            std::size_t from = 0;
            while (from <= value.size()) {
                const std::size_t comma = std::min(value.find(',', from), value.size());
                const std::optional<IpAddress> address =
                    ParseIp(Utf8ToWide(value.substr(from, comma - from)));
                if (!address) {
                    return Usage();
                }
                load.Addresses.push_back(*address);
                from = comma + 1;
            }
        } else if (option == "--site") {
            load.Login.ServerSite = Utf8ToWide(value);
        } else if (option == "--expect") {
            load.Served = value;
        } else if (option == "--out") {
            load.Out = value;
        } else if (option == "--user") {
            load.Login.ServerUser = Utf8ToWide(value);
        } else {
            return Usage();
        }
    }
    const char* password = std::getenv("FTP_PASSWORD");
    if (load.Clients <= 0 || load.Addresses.empty() || load.Out.empty() || password == nullptr) {
        return Usage();
    }
    load.Login.ServerPassword = Utf8ToWide(password);

    const test::FarmRun run = test::RunFarmClients(load);
    for (const test::FarmClient& client : run.Clients) {
        if (!client.Exact) {
            std::fprintf(stderr, "a client failed: %s\n", client.Error.c_str());
        }
    }
    std::printf("%s\n", run.Figures().c_str());
    return run.ExactCopies() == load.Clients ? 0 : 1;
}
