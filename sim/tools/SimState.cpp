#include "SimState.h"

#include <arpa/inet.h>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace sim {

fs::path stateDirectory()
{
    const fs::path directory = "/run/velquist-sim";
    std::error_code ignored;
    fs::create_directories(directory, ignored);
    return directory;
}

StateLock::StateLock()
{
    m_fd = ::open((stateDirectory() / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (m_fd >= 0)
        ::flock(m_fd, LOCK_EX);
}

StateLock::~StateLock()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

std::optional<std::string> readFile(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool writeFile(const fs::path &path, const std::string &text)
{
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);
    const fs::path temporary = path.string() + ".tmp-" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!(out << text))
            return false;
    }
    return ::rename(temporary.c_str(), path.c_str()) == 0;
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        result.push_back(line);
    return result;
}

std::string trim(const std::string &text)
{
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return {};
    const auto end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

bool isNumericAddress(const std::string &text)
{
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, text.c_str(), address) == 1 || ::inet_pton(AF_INET6, text.c_str(), address) == 1;
}

std::vector<NetworkService> loadServices()
{
    const std::optional<std::string> text = readFile(stateDirectory() / "network-services");
    if (!text)
        return {{"USB 10/100/1000 LAN", true, {}}, {"Wi-Fi", true, {}}, {"Bluetooth PAN", false, {}}, {"Thunderbolt Bridge", true, {}}};
    std::vector<NetworkService> services;
    for (const std::string &line : lines(*text)) {
        if (trim(line).empty())
            continue;
        NetworkService service;
        const auto tab = line.find('\t');
        service.name = line.substr(0, tab);
        if (!service.name.empty() && service.name[0] == '*') {
            service.enabled = false;
            service.name.erase(0, 1);
        }
        if (tab != std::string::npos) {
            std::istringstream servers(line.substr(tab + 1));
            for (std::string server; servers >> server;)
                service.dnsServers.push_back(server);
        }
        services.push_back(service);
    }
    return services;
}

bool saveServices(const std::vector<NetworkService> &services)
{
    std::string text;
    for (const NetworkService &service : services) {
        text += (service.enabled ? "" : "*") + service.name;
        if (!service.dnsServers.empty()) {
            text += '\t';
            for (size_t i = 0; i < service.dnsServers.size(); ++i)
                text += (i ? " " : "") + service.dnsServers[i];
        }
        text += '\n';
    }
    return writeFile(stateDirectory() / "network-services", text);
}

} // namespace sim
