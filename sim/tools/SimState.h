#pragma once

// State of the simulated system tools: plain files under /run/velquist-sim/ (inside the namespace),
// so that a test can read and tamper with it as a person at the machine would.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace sim {

std::filesystem::path stateDirectory();
// Holds the state's lock for the life of the object: one tool run at a time changes the state.
class StateLock {
public:
    StateLock();
    ~StateLock();
    StateLock(const StateLock &) = delete;
    StateLock &operator=(const StateLock &) = delete;

private:
    int m_fd = -1;
};

std::optional<std::string> readFile(const std::filesystem::path &path);
// Replaces the file as one step; false when it cannot.
bool writeFile(const std::filesystem::path &path, const std::string &text);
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
