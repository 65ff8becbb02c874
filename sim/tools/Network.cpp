// networksetup and scutil over the simulated network services.
#include "SimState.h"
#include "Tools.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

using sim::NetworkService;

// The result points into the caller's vector, so it is valid only while that vector lives and does
// not change size. The name must match exactly, case included, and the first of two equal names
// wins.
NetworkService *findService(std::vector<NetworkService> &services, const std::string &name)
{
    const auto found = std::find_if(services.begin(), services.end(), [&](const NetworkService &s) { return s.name == name; });
    return found == services.end() ? nullptr : &*found;
}

// Goes to standard output, and the 4 travels back through the callers as the exit status of
// networksetup.
int notAService(const std::string &name)
{
    std::printf("%s is not a recognized network service.\n", name.c_str());
    std::printf("** Error: The parameters were not valid.\n");
    return 4;
}

int listServices()
{
    std::printf("An asterisk (*) denotes that a network service is disabled.\n");
    for (const NetworkService &service : sim::loadServices())
        std::printf("%s%s\n", service.enabled ? "" : "*", service.name.c_str());
    return 0;
}

int getDNSServers(const std::string &name)
{
    std::vector<NetworkService> services = sim::loadServices();
    const NetworkService *service = findService(services, name);
    if (!service)
        return notAService(name);
    if (service->dnsServers.empty())
        std::printf("There aren't any DNS Servers set on %s.\n", name.c_str());
    for (const std::string &server : service->dnsServers)
        std::printf("%s\n", server.c_str());
    return 0;
}

// Loads the complete list, changes one entry and saves the complete list again, so the other
// services pass through unchanged and in their order.
int setDNSServers(const std::string &name, const std::vector<std::string> &servers)
{
    std::vector<NetworkService> services = sim::loadServices();
    NetworkService *service = findService(services, name);
    if (!service)
        return notAService(name);
    // "Empty" clears the list only when it stands alone. Next to a second word it is checked like
    // an address and refused.
    const bool clear = servers.size() == 1 && servers[0] == "Empty";
    // Every address is checked before the service is touched, so one bad word among several leaves
    // the stored servers as they were.
    if (!clear) {
        for (const std::string &server : servers) {
            if (!sim::isNumericAddress(server)) {
                std::printf("%s is not a valid IP address.\n** Error: The parameters were not valid.\n", server.c_str());
                return 4;
            }
        }
    }
    // The pointer refers to an element of the loaded vector, so this assignment is what the save
    // below writes out.
    service->dnsServers = clear ? std::vector<std::string>{} : servers;
    if (!sim::saveServices(services)) {
        std::printf("** Error: Unable to commit changes to network database.\n");
        return 1;
    }
    return 0;
}

// resolv.conf's servers: what the system resolves with when no service has any of its own.
std::vector<std::string> resolverFileServers()
{
    std::vector<std::string> servers;
    // A missing file reads as empty text and gives an empty list, not an error.
    const auto text = sim::readFile("/etc/resolv.conf");
    for (const std::string &line : sim::lines(text.value_or(""))) {
        const std::string trimmed = sim::trim(line);
        // "nameserver" has 10 characters, so index 10 is the one right after it. The size test
        // must come first to make that index valid, and asking for a blank there refuses longer
        // words such as "nameservers".
        if (trimmed.rfind("nameserver", 0) == 0 && trimmed.size() > 10 && (trimmed[10] == ' ' || trimmed[10] == '\t'))
            servers.push_back(sim::trim(trimmed.substr(10)));
    }
    return servers;
}

// An index of 0 leaves out the if_index line. Otherwise the interface number is the index less 4,
// so 4 prints as en0 and 6 as en2.
void printResolver(int number, const std::vector<std::string> &servers, int interfaceIndex, bool scoped)
{
    std::printf("resolver #%d\n", number);
    for (size_t i = 0; i < servers.size(); ++i)
        std::printf("  nameserver[%zu] : %s\n", i, servers[i].c_str());
    if (interfaceIndex > 0)
        std::printf("  if_index : %d (en%d)\n", interfaceIndex, interfaceIndex - 4);
    std::printf("  flags    : %sRequest A records\n", scoped ? "Scoped, " : "");
    std::printf("  reach    : 0x00020002 (Reachable,Directly Reachable Address)\n\n");
}

int printDNSConfiguration()
{
    const std::vector<NetworkService> services = sim::loadServices();
    // The pointers lead into the vector above, which must outlive this list.
    std::vector<std::pair<int, const NetworkService *>> withServers; // interface index, service
    for (size_t i = 0; i < services.size(); ++i) {
        // The index comes from the position in the full list, skipped services included: if only
        // the third service has servers, it gets 2 + 4 = 6.
        if (services[i].enabled && !services[i].dnsServers.empty())
            withServers.emplace_back(int(i) + 4, &services[i]);
    }

    std::printf("DNS configuration\n\n");
    // The first enabled service with servers, in list order, supplies the default resolver. It
    // appears again in the scoped part below, where numbering restarts at 1.
    if (!withServers.empty())
        printResolver(1, withServers.front().second->dnsServers, withServers.front().first, false);
    else
        printResolver(1, resolverFileServers(), 0, false);
    std::printf("resolver #2\n  domain   : local\n  options  : mdns\n  timeout  : 5\n  flags    : Request A records\n"
                "  reach    : 0x00000000 (Not Reachable)\n  order    : 300000\n\n");

    std::printf("DNS configuration (for scoped queries)\n\n");
    int number = 1;
    for (const auto &[index, service] : withServers)
        printResolver(number++, service->dnsServers, index, true);
    return 0;
}

} // namespace

int networksetupMain(int argc, char **argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 1 && args[0] == "-listallnetworkservices")
        return listServices();
    if (args.size() == 2 && args[0] == "-getdnsservers")
        return getDNSServers(args[1]);
    // At least one word must follow the service name, so clearing the servers takes the word
    // "Empty" and not a missing argument.
    if (args.size() >= 3 && args[0] == "-setdnsservers")
        return setDNSServers(args[1], std::vector<std::string>(args.begin() + 2, args.end()));
    std::printf("Usage: networksetup -listallnetworkservices | -getdnsservers <service> | -setdnsservers <service> <server>... | Empty\n");
    return 1;
}

int scutilMain(int argc, char **argv)
{
    if (argc == 2 && std::strcmp(argv[1], "--dns") == 0)
        return printDNSConfiguration();
    std::fprintf(stderr, "usage: scutil --dns\n");
    return 1;
}
