// One program for every simulated tool: it acts as the tool whose name it was started under.
#include "SimState.h"
#include "Tools.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

int main(int argc, char **argv)
{
    const char *slash = std::strrchr(argv[0], '/');
    const std::string name = slash ? slash + 1 : argv[0];
    static const struct {
        const char *name;
        int (*run)(int, char **);
    } tools[] = {
        {"networksetup", networksetupMain}, {"scutil", scutilMain},     {"pfctl", pfctlMain},
        {"profiles", profilesMain},         {"killall", killallMain},   {"dscacheutil", dscacheutilMain},
        {"launchctl", launchctlMain},
    };
    // A wedged tool, on a test's request: while "hang-<tool>" exists in the state folder, the tool
    // notes its process id in "hung-<tool>" and waits for ever without the state's lock.
    const std::filesystem::path hangRequest = sim::stateDirectory() / ("hang-" + name);
    if (std::filesystem::exists(hangRequest)) {
        const std::filesystem::path note = sim::stateDirectory() / ("hung-" + name);
        {
            const sim::StateLock lock;
            sim::writeFile(note, sim::readFile(note).value_or("") + std::to_string(::getpid()) + "\n", sim::Access::everyone);
        }
        for (;;)
            ::pause();
    }
    for (const auto &tool : tools) {
        if (name == tool.name) {
            const sim::StateLock lock;
            return tool.run(argc, argv);
        }
    }
    std::fprintf(stderr, "velquist-sim-tools: unknown tool name %s\n", name.c_str());
    return 2;
}
