#pragma once

// State of the simulated system tools: plain files under /run/velquist-sim/ (inside the namespace),
// so that a test can read and tamper with it as a person at the machine would. What the real system
// keeps from its users (the packet filter's state, the installed profiles, the tools' lock) only root
// can read here too; what any user may read there (the network services' DNS servers, through
// scutil and networksetup) stays readable.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sim {

std::filesystem::path stateDirectory();
// Holds the state's lock for the life of the object: one tool run at a time changes the state. Only
// root can open the lock: a run by anyone else goes without it, since what it may change (its own
// launch agents) is replaced whole, and the root-owned state is not its to change.
class StateLock {
public:
    StateLock();
    ~StateLock();
    StateLock(const StateLock &) = delete;
    StateLock &operator=(const StateLock &) = delete;

private:
    int m_fd = -1;
};

// Who may read a file of the state, and the folders made for it.
enum class Access { everyone, rootOnly };

std::optional<std::string> readFile(const std::filesystem::path &path);
// Replaces the file as one step, its mode set before it holds the text (missing folders are made
// for the same readers); false when it cannot.
bool writeFile(const std::filesystem::path &path, const std::string &text, Access access);
std::vector<std::string> lines(const std::string &text);
std::string trim(const std::string &text);
bool isNumericAddress(const std::string &text);

// One network service of networksetup and scutil.
struct NetworkService {
    std::string name;
    bool enabled = true;
    std::vector<std::string> dnsServers;
};

// The file "network-services": one service per line in order, "*" before a disabled one, then a tab
// and its DNS servers separated by spaces when it has any. Missing: four usual services, no servers.
std::vector<NetworkService> loadServices();
bool saveServices(const std::vector<NetworkService> &services);

} // namespace sim
