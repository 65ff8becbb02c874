/*
 * Keeps the simulated tools' state in plain files under one folder, and supplies the text helpers
 * the tools parse with. Changes go through writeFile, which builds a temporary file and renames it
 * over the old one, so a reader sees either the old text or the new. The access value chosen by
 * the caller sets the mode of the file and of folders made on the way. The service list is loaded
 * and saved as a whole, so a change is a load, an edit and a save, which StateLock can keep apart
 * from other runs.
 */
#include "SimState.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace sim {

namespace {

// Even for everyone the others may only read; writing stays with the owner.
mode_t fileMode(Access access)
{
    return access == Access::everyone ? 0644 : 0600;
}

mode_t folderMode(Access access)
{
    return access == Access::everyone ? 0755 : 0700;
}

// Makes the folder and its missing parents with exactly `mode`, whatever the umask.
bool makeFolder(const fs::path &folder, mode_t mode)
{
    // A folder that exists keeps the mode it has. Anything else at that path is a failure.
    struct stat info{};
    if (::stat(folder.c_str(), &info) == 0)
        return S_ISDIR(info.st_mode);
    // The recursion climbs until it meets an existing folder. The root is its own parent, which
    // would otherwise never end.
    const fs::path parent = folder.parent_path();
    if (parent.empty() || parent == folder || !makeFolder(parent, mode))
        return false;
    // Another run may have made the folder since the check above, which is as good as making it
    // here.
    if (::mkdir(folder.c_str(), mode) != 0)
        return errno == EEXIST;
    // mkdir takes the umask's bits away from the mode, so it is set again in full.
    return ::chmod(folder.c_str(), mode) == 0;
}

bool writeAll(int fd, const std::string &text)
{
    // A write may take only part of the text or be interrupted by a signal, so it continues from
    // what was done. Empty text succeeds without a write.
    for (size_t done = 0; done < text.size();) {
        const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        done += size_t(written);
    }
    return true;
}

} // namespace

fs::path stateDirectory()
{
    const fs::path directory = "/run/velquist-sim";
    makeFolder(directory, folderMode(Access::everyone));
    return directory;
}

StateLock::StateLock()
{
    m_fd = ::open((stateDirectory() / ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, fileMode(Access::rootOnly));
    // Waits here until the other holder is done. Closing the descriptor in the destructor releases
    // the lock.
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

bool writeFile(const fs::path &path, const std::string &text, Access access)
{
    if (!makeFolder(path.parent_path(), folderMode(access)))
        return false;
    // The temporary file sits in the target's own folder because a rename is a single step only
    // within one file system. The process id keeps two runs from sharing it.
    const fs::path temporary = path.string() + ".tmp-" + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fileMode(access));
    if (fd < 0)
        return false;
    bool written = ::fchmod(fd, fileMode(access)) == 0 && writeAll(fd, text);
    // close stands first in the expression so that it runs even when writing failed.
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> result;
    std::istringstream in(text);
    // A final newline adds no empty line at the end, and a last line without one still counts.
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
    // These defaults are not written to disk until something is saved.
    if (!text)
        return {{"USB 10/100/1000 LAN", true, {}}, {"Wi-Fi", true, {}}, {"Bluetooth PAN", false, {}}, {"Thunderbolt Bridge", true, {}}};
    std::vector<NetworkService> services;
    for (const std::string &line : lines(*text)) {
        if (trim(line).empty())
            continue;
        NetworkService service;
        const auto tab = line.find('\t');
        // Without a tab the position is npos, and substr then takes the full line as the name.
        service.name = line.substr(0, tab);
        // The asterisk is a mark and not part of the name: "*Wi-Fi" loads as a disabled "Wi-Fi",
        // and saveServices puts the mark back.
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
    // Any user may read a service's DNS servers, through scutil or networksetup.
    return writeFile(stateDirectory() / "network-services", text, Access::everyone);
}

} // namespace sim
