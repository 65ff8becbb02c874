// profiles, killall, dscacheutil and launchctl of the simulation.
#include "SimState.h"
#include "Tools.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The text of a plist's string value under `key`, or "". Nested dictionaries come before the
// rest of their parent, so the outermost value of a key is its last one.
std::string plistString(const std::string &plist, const std::string &key)
{
    const std::regex pattern("<key>" + key + "</key>\\s*<string>([^<]*)</string>");
    std::string value;
    for (auto it = std::sregex_iterator(plist.begin(), plist.end(), pattern); it != std::sregex_iterator(); ++it)
        value = (*it)[1];
    return value;
}

std::vector<std::string> plistStrings(const std::string &plist, const std::string &arrayKey)
{
    const std::regex arrayPattern("<key>" + arrayKey + "</key>\\s*<array>([\\s\\S]*?)</array>");
    std::smatch match;
    std::vector<std::string> values;
    if (!std::regex_search(plist, match, arrayPattern))
        return values;
    const std::string body = match[1];
    static const std::regex item("<string>([^<]*)</string>");
    for (auto it = std::sregex_iterator(body.begin(), body.end(), item); it != std::sregex_iterator(); ++it)
        values.push_back((*it)[1]);
    return values;
}

// Loaded launch agents: one file per domain and label, holding the pid of the program it started.
fs::path launchDirectory()
{
    const fs::path directory = sim::stateDirectory() / "launchd";
    std::error_code ignored;
    if (!fs::exists(directory)) {
        fs::create_directories(directory, ignored);
        // Any user's session may load its agents.
        fs::permissions(directory, fs::perms::all | fs::perms::sticky_bit, ignored);
    }
    return directory;
}

fs::path serviceFile(const std::string &domain, const std::string &label)
{
    std::string name = domain + "_" + label;
    for (char &c : name) {
        if (c == '/')
            c = '_';
    }
    return launchDirectory() / name;
}

// Splits "gui/501/com.example" into its domain and label.
bool splitServiceTarget(const std::string &target, std::string &domain, std::string &label)
{
    const auto slash = target.rfind('/');
    if (target.rfind("gui/", 0) != 0 || slash == std::string::npos || slash <= 4)
        return false;
    domain = target.substr(0, slash);
    label = target.substr(slash + 1);
    return true;
}

// Starts the agent's program on its own, as the service manager would; its pid, or 0.
pid_t startProgram(const std::vector<std::string> &arguments, const std::string &label)
{
    if (arguments.empty())
        return 0;
    const std::string log = (sim::stateDirectory() / (label + ".log")).string();
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid < 0 ? 0 : pid;
    ::setsid();
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out >= 0 && in >= 0) {
        ::dup2(in, STDIN_FILENO);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
    }
    ::closefrom(STDERR_FILENO + 1);
    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
}

int launchctlPrint(const std::string &target)
{
    std::string domain, label;
    if (!splitServiceTarget(target, domain, label) || !fs::exists(serviceFile(domain, label))) {
        std::fprintf(stderr, "Could not find service \"%s\" in domain for user gui: %s\n", label.c_str(),
                     domain.size() > 4 ? domain.substr(4).c_str() : "");
        return 113;
    }
    std::printf("%s = {\n\tactive count = 1\n\tpath = (simulated)\n\tstate = running\n\tprogram identifier = %s\n}\n",
                target.c_str(), label.c_str());
    return 0;
}

int launchctlBootstrap(const std::string &domain, const std::string &plistPath)
{
    const std::optional<std::string> plist = sim::readFile(plistPath);
    const std::string label = plist ? plistString(*plist, "Label") : std::string();
    if (label.empty() || fs::exists(serviceFile(domain, label))) {
        std::fprintf(stderr, "Bootstrap failed: 5: Input/output error\n");
        return 5;
    }
    std::vector<std::string> arguments = plistStrings(*plist, "ProgramArguments");
    if (arguments.empty() && !plistString(*plist, "Program").empty())
        arguments.push_back(plistString(*plist, "Program"));
    static const std::regex runAtLoad("<key>RunAtLoad</key>\\s*<true/>");
    // Recorded before the program starts, so that a failure leaves nothing running unrecorded.
    if (!sim::writeFile(serviceFile(domain, label), "0\n", sim::Access::everyone)) {
        std::fprintf(stderr, "Bootstrap failed: 5: Input/output error\n");
        return 5;
    }
    if (std::regex_search(*plist, runAtLoad))
        sim::writeFile(serviceFile(domain, label), std::to_string(startProgram(arguments, label)) + "\n", sim::Access::everyone);
    return 0;
}

int launchctlBootout(const std::string &target)
{
    std::string domain, label;
    if (!splitServiceTarget(target, domain, label) || !fs::exists(serviceFile(domain, label))) {
        std::fprintf(stderr, "Boot-out failed: 113: Could not find specified service\n");
        return 113;
    }
    const pid_t pid = std::atoi(sim::readFile(serviceFile(domain, label)).value_or("0").c_str());
    std::error_code ignored;
    fs::remove(serviceFile(domain, label), ignored);
    if (pid > 0 && pid != ::getppid())
        ::kill(pid, SIGTERM);
    return 0;
}

} // namespace

int profilesMain(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "install") == 0 && std::strcmp(argv[2], "-path") == 0) {
        const std::optional<std::string> profile = sim::readFile(argv[3]);
        const std::string identifier = profile ? plistString(*profile, "PayloadIdentifier") : std::string();
        if (!profile || profile->find("<plist") == std::string::npos || identifier.empty()) {
            std::printf("profiles: Error: the profile at %s could not be read.\n", argv[3]);
            return 1;
        }
        // The profile's identifier names it: a new one with the same identifier replaces the old. The
        // installed profiles are the system's, for root's eyes only (a DNS profile's URL can carry
        // a secret).
        if (!sim::writeFile(sim::stateDirectory() / "profiles" / (identifier + ".mobileconfig"), *profile, sim::Access::rootOnly)) {
            std::printf("profiles: Error: the profile at %s could not be installed.\n", argv[3]);
            return 1;
        }
        return 0;
    }
    std::printf("usage: profiles install -path <file>\n");
    return 1;
}

int killallMain(int argc, char **)
{
    // Signalling the system's resolver daemon: there is none here, and nothing to say.
    return argc >= 2 ? 0 : 1;
}

int dscacheutilMain(int argc, char **argv)
{
    return argc == 2 && std::strcmp(argv[1], "-flushcache") == 0 ? 0 : 1;
}

int launchctlMain(int argc, char **argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "print")
        return launchctlPrint(args[1]);
    if (args.size() == 3 && args[0] == "bootstrap")
        return launchctlBootstrap(args[1], args[2]);
    if (args.size() == 2 && args[0] == "bootout")
        return launchctlBootout(args[1]);
    std::fprintf(stderr, "Unrecognized subcommand.\n");
    return 64;
}
