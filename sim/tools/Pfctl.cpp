// pfctl over a simulated packet filter: its enabled flag and the rules of each anchor.
#include "SimState.h"
#include "Tools.h"

#include <chrono>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

fs::path pfDirectory()
{
    return sim::stateDirectory() / "pf";
}

// The existence of this file is the enabled flag. Its text is the time of enabling in seconds
// since the epoch, which showInfo turns into an uptime.
fs::path enabledFile()
{
    return pfDirectory() / "enabled";
}

// "" is the main ruleset.
fs::path anchorFile(std::string anchor)
{
    // A slash would make a subfolder, so it is swapped for a percent sign and the anchor stays a
    // single file name: "a/b" is kept as "anchor-a%b".
    for (char &c : anchor) {
        if (c == '/')
            c = '%';
    }
    // The prefix keeps an anchor that is itself called "main" apart from the main ruleset's file.
    return pfDirectory() / "anchors" / (anchor.empty() ? std::string("main") : "anchor-" + anchor);
}

// Besides "any", only a plain IPv4 or IPv6 address passes. Host names and ranges with a prefix
// length are refused, which makes the rule that holds them a syntax error.
bool addressIsValid(const std::string &address)
{
    return address == "any" || sim::isNumericAddress(address);
}

// One rule of the anchor language in pf's listing form (a two-protocol rule becomes two rules), or
// nothing when the line is not a rule.
std::optional<std::vector<std::string>> normalisedRules(const std::string &line)
{
    // The groups are used by number below: 1 action, 2 direction, 3 quick, 5 and 6 the protocols
    // of a braced pair, 7 a single protocol, 8 and 9 the addresses, 10 the optional port clause
    // and 11 its number. Adding a group shifts the ones after it.
    static const std::regex rule(
        R"(^(pass|block)\s+(in|out)\s+(quick\s+)?proto\s+(\{\s*([a-z]+)\s*,\s*([a-z]+)\s*\}|([a-z]+))\s+from\s+(\S+)\s+to\s+(\S+)(\s+port\s+([0-9]+))?$)");
    std::smatch match;
    if (!std::regex_match(line, match, rule) || !addressIsValid(match[8]) || !addressIsValid(match[9]))
        return std::nullopt;
    // Group 7 takes part only in the single form, so when it is unmatched the braced pair must
    // have filled groups 5 and 6.
    std::vector<std::string> protocols = match[7].matched ? std::vector<std::string>{match[7]} : std::vector<std::string>{match[5], match[6]};
    std::vector<std::string> result;
    for (const std::string &protocol : protocols) {
        // The pattern accepts any lowercase word as protocol, so the real choice is made here. One
        // unknown name in a pair rejects the whole line, including the rule already built for the
        // other.
        if (protocol != "tcp" && protocol != "udp")
            return std::nullopt;
        const bool pass = match[1] == "pass";
        // For example, "block out quick proto { tcp, udp } from any to any port 53" becomes "block
        // drop out quick proto tcp from any to any port = 53" and the same text with udp.
        std::string text = std::string(match[1]) + (pass ? "" : " drop") + " " + std::string(match[2]) + (match[3].matched ? " quick" : "")
            + " proto " + protocol + " from " + std::string(match[8]) + " to " + std::string(match[9]);
        if (match[10].matched)
            text += " port = " + std::string(match[11]);
        // Pass rules are listed with the state keeping that pf applies by default, and tcp also
        // shows the flags that open a connection. Block rules get neither.
        if (pass)
            text += protocol == "tcp" ? " flags S/SA keep state" : " keep state";
        result.push_back(text);
    }
    return result;
}

// Only a full line counts as a comment. Text after a rule on the same line is not stripped, so it
// makes the rule fail to match.
bool isComment(const std::string &line)
{
    const std::string trimmed = sim::trim(line);
    return trimmed.empty() || trimmed[0] == '#';
}

void syntaxError(const std::string &file, const std::vector<int> &badLines)
{
    for (int number : badLines)
        std::fprintf(stderr, "%s:%d: syntax error\n", file.c_str(), number);
    std::fprintf(stderr, "pfctl: Syntax error in config file: pf rules not loaded\n");
}

// The listing of the rules in a file of rules only; nothing (and the errors printed) when one line
// is not a rule or the file cannot be read.
std::optional<std::string> rulesOfFile(const std::string &file)
{
    const std::optional<std::string> text = sim::readFile(file);
    if (!text) {
        std::fprintf(stderr, "pfctl: %s: No such file or directory\n", file.c_str());
        return std::nullopt;
    }
    std::string listing;
    std::vector<int> badLines;
    int number = 0;
    for (const std::string &line : sim::lines(*text)) {
        // Counted before comments are skipped, so the numbers in the error messages are those of
        // the file, starting at 1.
        ++number;
        if (isComment(line))
            continue;
        if (const auto rules = normalisedRules(sim::trim(line))) {
            for (const std::string &rule : *rules)
                listing += rule + "\n";
        } else {
            // Reading goes on after a bad line, so that one run reports them all. The listing
            // gathered so far is then dropped.
            badLines.push_back(number);
        }
    }
    if (!badLines.empty()) {
        syntaxError(file, badLines);
        return std::nullopt;
    }
    return listing;
}

// Loads the main rules file: its own rules, and every anchor it loads from a file.
int loadMainRules(const std::string &file)
{
    std::fprintf(stderr, "pfctl: Use of -f option, could result in flushing of rules\n"
                         "present in the main ruleset added by the system at startup.\n"
                         "See /etc/pf.conf for further details.\n");
    const std::optional<std::string> text = sim::readFile(file);
    if (!text) {
        std::fprintf(stderr, "pfctl: %s: No such file or directory\n", file.c_str());
        return 1;
    }
    // The pattern itself contains a parenthesis followed by a quote, which would end a plain raw
    // string, hence the named delimiter.
    static const std::regex loadAnchor(R"re(^load\s+anchor\s+"([^"]+)"\s+from\s+"([^"]+)"$)re");
    // These statements are accepted but leave no trace in the listing. They are tested before the
    // other two forms, and a "load anchor" line is not caught because the match starts at the
    // first word.
    static const std::regex otherStatement(R"(^(scrub-anchor|nat-anchor|rdr-anchor|dummynet-anchor|anchor|set|table|scrub)\b.*)");
    std::string mainListing;
    std::map<std::string, std::string> anchors;
    std::vector<int> badLines;
    int number = 0;
    for (const std::string &rawLine : sim::lines(*text)) {
        ++number;
        const std::string line = sim::trim(rawLine);
        std::smatch match;
        if (isComment(line) || std::regex_match(line, otherStatement))
            continue;
        if (std::regex_match(line, match, loadAnchor)) {
            // A bad anchor file ends the load here, before anything is written. rulesOfFile has
            // already printed the reason.
            const std::optional<std::string> listing = rulesOfFile(match[2]);
            if (!listing)
                return 1;
            // When the file loads the same anchor twice, the later listing replaces the earlier
            // one.
            anchors[match[1]] = *listing;
        } else if (const auto rules = normalisedRules(line)) {
            for (const std::string &rule : *rules)
                mainListing += rule + "\n";
        } else {
            badLines.push_back(number);
        }
    }
    if (!badLines.empty()) {
        syntaxError(file, badLines);
        return 1;
    }
    // Writing starts only after the main file and its anchor files have been read without error,
    // so a syntax error leaves the old rules in place. The main listing is written even when
    // empty, which clears earlier main rules, while anchors not named in the file keep theirs.
    sim::writeFile(anchorFile(""), mainListing, sim::Access::rootOnly);
    for (const auto &[anchor, listing] : anchors)
        sim::writeFile(anchorFile(anchor), listing, sim::Access::rootOnly);
    return 0;
}

// Replaces the anchor's rules as a whole, and only once the file has been read without a bad line.
int loadAnchor(const std::string &anchor, const std::string &file)
{
    const std::optional<std::string> listing = rulesOfFile(file);
    if (!listing)
        return 1;
    sim::writeFile(anchorFile(anchor), *listing, sim::Access::rootOnly);
    return 0;
}

// Both modifiers remove the same single file and differ only in what they print. With no anchor
// given that is the main ruleset, and the anchors' files stay. Flushing rules that do not exist is
// not an error.
int flush(const std::string &anchor, const std::string &what)
{
    if (what != "all" && what != "rules") {
        std::fprintf(stderr, "pfctl: Unknown flush modifier '%s'\n", what.c_str());
        return 1;
    }
    std::error_code ignored;
    fs::remove(anchorFile(anchor), ignored);
    std::fprintf(stderr, "rules cleared\n");
    if (what == "all")
        std::fprintf(stderr, "nat cleared\n0 tables deleted.\n");
    return 0;
}

int enable(bool on)
{
    const bool enabled = fs::exists(enabledFile());
    // Asking for the state that already holds counts as a failure, so a caller sees status 1 from
    // a second "-e" although the filter is on.
    if (on == enabled) {
        std::fprintf(stderr, on ? "pfctl: pf already enabled\n" : "pfctl: pf not enabled\n");
        return 1;
    }
    if (on) {
        const auto now = std::chrono::system_clock::now().time_since_epoch();
        sim::writeFile(enabledFile(), std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now).count()) + "\n",
                      sim::Access::rootOnly);
    } else {
        std::error_code ignored;
        fs::remove(enabledFile(), ignored);
    }
    std::fprintf(stderr, on ? "pf enabled\n" : "pf disabled\n");
    return 0;
}

int showInfo()
{
    const std::optional<std::string> since = sim::readFile(enabledFile());
    if (since) {
        const long long now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        // Clamped at zero in case the clock was set back after enabling. As an example, 90061
        // seconds print as 1 days 01:01:01.
        const long long up = std::max(0LL, now - std::atoll(since->c_str()));
        std::printf("Status: Enabled for %lld days %02lld:%02lld:%02lld           Debug: Urgent\n\n", up / 86400, up / 3600 % 24,
                    up / 60 % 60, up % 60);
    } else {
        std::printf("Status: Disabled                              Debug: Urgent\n\n");
    }
    std::printf("State Table                          Total             Rate\n  current entries                        0               \n");
    return 0;
}

// An anchor without a file prints nothing and still succeeds, just like one with no rules.
int showRules(const std::string &anchor)
{
    std::fputs(sim::readFile(anchorFile(anchor)).value_or("").c_str(), stdout);
    return 0;
}

} // namespace

int pfctlMain(int argc, char **argv)
{
    // The packet filter's device is root's alone: nobody else can read or change it.
    if (::geteuid() != 0) {
        std::fprintf(stderr, "pfctl: /dev/pf: Permission denied\n");
        return 1;
    }
    // The real tool says this on nearly every command, on standard error.
    std::fprintf(stderr, "No ALTQ support in kernel\nALTQ related functions disabled\n");
    std::fflush(stderr);

    // Options are collected first and carried out after the loop, so a usage error changes nothing
    // and their order on the command line does not matter. A repeated option keeps its last value.
    std::string anchor, file, flushWhat, show;
    bool enableFlag = false, disableFlag = false;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        // An option that needs a value but comes last falls through to the usage message.
        const bool hasValue = i + 1 < argc;
        if (option == "-e") {
            enableFlag = true;
        } else if (option == "-d") {
            disableFlag = true;
        } else if (hasValue && option == "-a") {
            anchor = argv[++i];
        } else if (hasValue && option == "-f") {
            file = argv[++i];
        } else if (hasValue && option == "-F") {
            flushWhat = argv[++i];
        } else if (hasValue && option == "-s") {
            show = argv[++i];
        } else {
            std::fprintf(stderr, "usage: pfctl [-de] [-a anchor] [-F modifier] [-f file] [-s modifier]\n");
            return 1;
        }
    }

    // The steps run in a fixed order: switch, flush, load, show. Flushing before loading lets one
    // command replace the rules, and showing last prints the outcome. A failed step does not stop
    // the later ones, but its 1 stays in the status.
    int status = 0;
    // If both flags are given, enabling wins.
    if (enableFlag || disableFlag)
        status |= enable(enableFlag);
    if (!flushWhat.empty())
        status |= flush(anchor, flushWhat);
    if (!file.empty())
        status |= anchor.empty() ? loadMainRules(file) : loadAnchor(anchor, file);
    if (show == "info")
        status |= showInfo();
    else if (show == "rules")
        status |= showRules(anchor);
    else if (!show.empty()) {
        std::fprintf(stderr, "pfctl: Unknown show modifier '%s'\n", show.c_str());
        status = 1;
    }
    return status;
}
